/*
 * Serves one HTTP exchange per accepted connection. The accept loop hands each stream to
 * onRequest, which fixes one deadline, reads the head, parses it, tops the body up to its
 * announced length, calls the handler and writes the rendered response. A failed step before the
 * write is logged and ends the exchange unanswered. The helpers report failure through an Error
 * that tests true or an ErrorOr without a value, while the parser, the handler and the rendering
 * may throw and are caught where they are called.
 */
#include "quarnLib/net/http/Server.h"

#include "quarnLib/error/guard.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/net/Socket.h"
#include "quarnLib/net/Stream.h"
#include "quarnLib/net/http/parse.h"
#include "quarnLib/string/toMessage.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

namespace quarn::net::http {

namespace {

constexpr std::pair warnOrServer{log::Level::Warn, log::Topic::HttpServer};

using Clock = std::chrono::steady_clock;

/// When the whole request must have arrived.
struct Deadline {
    // A point on the steady clock, so a change of the system time does not move it.
    Clock::time_point end;
    // The full allowance, kept for the text of the timeout error.
    time::Duration whole;
};

/// Waits until the next bytes of the request can be read: within the read
/// timeout, and before the request's deadline. A stop request ends the wait.
/// The server's streams are plain TCP, so readable bytes are on the socket.
Error awaitBytes(const Stream& stream, const Deadline& deadline) {
    ErrorOr<bool> readable = stream.socket().waitReadableBefore(deadline.end);
    if (!readable.hasValue()) return std::move(readable).error();
    // A default Error means success. A false result falls through: the deadline passed before
    // bytes came.
    if (*readable) return Error();
    return makeError(error::Code::NetTimeout, toMessage("The request did not arrive within", deadline.whole));
}

// Reads until the request head's empty line has arrived, at most `limit` bytes.
// A peer that ends its side after sending something leaves what it sent.
ErrorOr<string::Str> readHttpHead(Stream& stream, std::uint64_t limit, const Deadline& deadline) {
    string::Str text;
    // A limit below 16 KiB shrinks the buffer to the limit. With a limit of 0 it is empty, but the
    // loop's first check returns before it is used.
    std::vector<unsigned char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(limit, 16 * 1024)));
    while (true) {
        // Tested before each read and thus after the last search, so a head whose empty line ends
        // exactly at the limit is still accepted.
        if (text.size() >= limit)
            return makeError(error::Code::ReadLimitExceeded,
                             toMessage("The request head exceeds", limit, "bytes"));
        if (Error waited = awaitBytes(stream, deadline)) return waited;
        // Keeps the text within the limit: with a limit of 65536 and 60000 bytes held, at most
        // 5536 more are asked for.
        const auto room = std::min<std::uint64_t>(chunk.size(), limit - text.size());
        auto got = stream.read(memory::View<unsigned char>(chunk.data(), static_cast<std::size_t>(room)));
        if (!got.hasValue()) {
            if (got.error().is(error::Code::EndOfFile) && !text.empty()) return text;
            return std::move(got).error();
        }
        // The empty line may be split between two reads, so the search steps back 3 bytes. With
        // 100 bytes held it starts at 97, where "\r\n\r" may already stand.
        const auto searchFrom = text.size() < 3 ? 0 : text.size() - 3;
        text.append(reinterpret_cast<const char*>(got->data()), got->size());
        // The text may run past the empty line; those first body bytes are returned with the head.
        if (text.find("\r\n\r\n", searchFrom) != string::Str::npos) return text;
    }
}

// Fills `buffer` from the stream before the request's deadline.
Error readBody(Stream& stream, memory::View<unsigned char> buffer, const Deadline& deadline) {
    std::size_t held = 0;
    // A read may bring fewer bytes than asked, hence the loop. Unlike in the head, a stream that
    // ends early is an error here even after some bytes; an empty buffer succeeds without waiting.
    while (held < buffer.size()) {
        if (Error waited = awaitBytes(stream, deadline)) return waited;
        auto got = stream.read(memory::View<unsigned char>(buffer.data() + held, buffer.size() - held));
        if (!got.hasValue()) return std::move(got).error();
        held += got->size();
    }
    return Error();
}

// A Content-Length value: decimal digits only, at most `limit`.
ErrorOr<std::uint64_t> httpContentLength(string::StrView text, std::uint64_t limit) {
    std::uint64_t length = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    // from_chars stops at the first character that is no digit, so "12a" fails the end check,
    // while a number too large for 64 bits sets ec.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || text.front() == '+' ||
        text.front() == '-')
        return makeError(error::Code::HttpParse, toMessage("Invalid content length", text));
    if (length > limit)
        return makeError(error::Code::ReadLimitExceeded,
                         toMessage("Content length", text, "exceeds the largest request of", limit, "bytes"));
    return length;
}

} // namespace

Server::Server(string::Str name, net::Server::Options options, std::uint64_t maxRequestSize,
               RequestHandler requestHandler, time::Duration requestDeadline) noexcept
    : requestHandler_(std::move(requestHandler)), maxRequestSize_(maxRequestSize), requestDeadline_(requestDeadline),
      server_(std::move(name), std::move(options)) {}

Server::~Server() { stop(); }

Error Server::start(std::uint64_t backlog) noexcept {
    // The callback holds a bare this. It stays valid because a Server cannot be copied or moved
    // and its destructor stops the loop first.
    return server_.init([this](Stream&& stream) { onRequest(std::move(stream)); }, backlog);
}

void Server::onRequest(Stream&& stream) {
    // Taken once for head and body together: of 60 seconds, a head that needs 50 leaves 10 for the
    // body.
    const Deadline deadline{Clock::now() + requestDeadline_.chrono(), requestDeadline_};
    QUARN_LOG(log::Topic::HttpServer, "Reading http request");
    auto head = readHttpHead(stream, maxRequestSize_, deadline);
    if (!head.hasValue()) {
        QUARN_LOG(log::Topic::HttpServer, "Failed to read", head.error());
        return;
    }
    QUARN_LOG(log::Topic::HttpServer, string::Str(fmt::format("Read payload\n'{}'", head->size())));

    std::shared_ptr<Request> request;
    try {
        request = parseRequest(*head);
    } catch (const std::exception& e) {
        QUARN_LOG(log::Topic::HttpServer, "Failed to parse client request", e);
        return;
    }
    head = ErrorOr<string::Str>(string::Str()); // the text is in the request now

    if (const string::Str* lengthText = request->header("content-length")) {
        auto length = httpContentLength(*lengthText, maxRequestSize_);
        if (!length.hasValue()) {
            QUARN_LOG(warnOrServer, "Failed to parse content length", length.error());
            return;
        }
        string::Str body = request->body();
        QUARN_LOG(log::Topic::HttpServer, "Body length", *length, "Read", body.size());
        if (body.size() >= *length) {
            body.resize(static_cast<std::size_t>(*length)); // bytes beyond the announced length are not kept
        } else {
            const std::uint64_t missing = *length - body.size();
            QUARN_LOG(log::Topic::HttpServer, "Partial body read", missing);
            // Both missing and held must be taken before the resize changes size(). If 10 bytes
            // are announced and 4 came with the head, missing is 6 and the read fills offsets 4 to
            // 9.
            const auto held = body.size();
            body.resize(static_cast<std::size_t>(*length));
            // Taken after the resize, which may move the bytes.
            auto* rest = reinterpret_cast<unsigned char*>(body.data() + held);
            if (Error failed =
                    readBody(stream, memory::View<unsigned char>(rest, static_cast<std::size_t>(missing)), deadline)) {
                QUARN_LOG(warnOrServer, "Failed to read body", *length, failed);
                return;
            }
            QUARN_LOG(log::Topic::HttpServer, "Read complete body ", body.size(), "==", *length);
        }
        request->setBody(std::move(body));
    }
    QUARN_LOG(log::Topic::HttpServer, string::Str(fmt::format("Parsed request\n'{}'", request->__toString().std())));

    std::shared_ptr<Response> response;
    try {
        // An empty handler ends like one that throws: logged, with no answer.
        if (!requestHandler_) throw std::bad_function_call();
        response = requestHandler_(stream.remoteAddress(), request);
        if (!response) throw std::runtime_error("The request handler returned no response");
        // Replaces a Connection value the handler may have set, since the stream is closed after
        // this one response.
        response->setHeader("Connection", "close");
    } catch (const std::exception& e) {
        QUARN_LOG(warnOrServer, "Throw from request handler", e);
        return;
    }
    QUARN_LOG(log::Topic::HttpServer, string::Str(fmt::format("Sending response\n'{}'", response->logText().std())));

    string::Str text;
    // The whole text is rendered before the first byte is written, so a header that __toString
    // refuses never leaves a half-sent response.
    if (Error failed = guarded([&] { text = response->__toString(); })) {
        QUARN_LOG(std::pair(log::Level::Error, log::Topic::HttpServer), "Failed to render response", failed);
        return;
    }
    // A failed write is logged without returning, so the stream is closed either way.
    if (Error failed = stream.write(text)) QUARN_LOG(warnOrServer, "Failed to write response", failed);
    stream.close(true);
}

} // namespace quarn::net::http
