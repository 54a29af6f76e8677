/*
 * Carries one conversation over a socket that changes state as it goes: plain text first, then a
 * certificate TLS session, and for sized replies a pre-shared-key session. handshake() brings the
 * connection to the first TLS session; the write and read methods then work on whatever session
 * stream_ currently has. Fixed-length reads go straight to the stream, while read-to-end replies
 * pass through reader_, which is built on stream_ and is therefore dropped before stream_ is
 * replaced or closed. Errors returned by the network layer are rethrown as exceptions, except in
 * checkNetwork(), which hands them back as a value.
 */
#include "quarnLib/conn/Connection.h"

#include "quarnLib/async/currentStop.h"
#include "quarnLib/conn/Options.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/json/fromStringOverloads.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/string/fromString.h"
#include "quarnLib/string/toMessage.h"

#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace quarn::conn {

namespace {

memory::View<const unsigned char> bytesOf(string::StrView text) noexcept {
    return memory::View<const unsigned char>(text.data(), text.size());
}

string::StrView textOf(memory::View<const unsigned char> bytes) noexcept {
    return string::StrView(bytes);
}

/// A conversation is short writes each waiting for an answer (prelude, TLS
/// flights, request line, close_notify): Nagle's algorithm would hold each one
/// back until the previous one is acknowledged. Best effort.
void sendAtOnce(const net::Stream& stream) noexcept {
    const int on = 1;
    (void)::setsockopt(stream.socket().handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

} // namespace

Connection::Connection(const Options& options, net::Timeouts timeouts) noexcept
    : options_(&options), timeouts_(timeouts) {}

// The reader refers to the stream, so it has to go before the stream is closed.
Connection::~Connection() {
    reader_.reset();
    if (stream_.hasValue()) stream_->close(false);
}

// A failed connect leaves its error in stream_, so a later read or write reports that original
// cause; NotConnected is left for the case where no failure is stored.
net::Stream& Connection::stream() {
    if (stream_.hasValue()) return *stream_;
    if (stream_.error().failed()) throw Error(stream_.error());
    throw makeError(error::Code::NotConnected, "Not connected to the cloud service");
}

void Connection::handshake() {
    const std::source_location here = std::source_location::current();
    Error last(here);
    // A configured 0 still gives one attempt, so `last` has been set by a real failure whenever
    // the loop runs out.
    const std::uint64_t attempts = std::max<std::uint64_t>(1, options_->handshakeAttempts());
    const time::Duration delay = options_->handshakeRetryDelay();
    for (std::uint64_t attempt = 0; attempt < attempts; ++attempt) {
        try {
            reader_.reset();
            stream_ = net::Stream::connect(options_->host(), options_->port(), timeouts_);
            if (!stream_.hasValue()) throw Error(stream_.error());
            sendAtOnce(*stream_);
            write(string::StrView("!COMMAND"));
            // Takes exactly two bytes, directly from the stream, so nothing after the answer is
            // consumed before TLS starts. A "NO" throws here and is retried like other failures.
            readExpect(string::StrView("OK"), here);
            if (Error e = stream_->clientHandshakeTLS(options_->TLSContext()); e) throw e;
            return;
        } catch (const std::exception& e) {
            last = Error::fromStdException(e, std::nullopt, here);
            QUARN_LOG(log::Level::Warn, "Handshake failed", last);
        }
        // A single attempt or a zero delay skips the wait, and with it this stop check. The throw
        // sits outside the try block, so a cancellation leaves the loop and isn't retried.
        if (attempts > 1 && delay != time::Duration() && async::sleepUnlessStopped(delay))
            throw makeError(error::Code::StopRequested, "Handshake cancelled", std::nullopt, here);
    }
    throw last;
}

string::StrView Connection::identity() const noexcept {
    return options_->token();
}

void Connection::write(string::StrView text) {
    write(bytesOf(text));
}

void Connection::write(memory::View<const unsigned char> bytes) {
    if (Error e = stream().write(bytes); e) throw e;
}

void Connection::connect() {
    reader_.reset();
    stream_ = net::Stream::connect(options_->host(), options_->port(), timeouts_);
    if (!stream_.hasValue()) throw Error(stream_.error());
    sendAtOnce(*stream_);
}

void Connection::readExpect(memory::View<const unsigned char> expected, std::source_location where) {
    QUARN_LOG_AT(log::Topic::Conn, where, "ReadExpect:", textOf(expected));
    // Only the expected length is read, so a longer reply stays unread beyond it: expecting "OK",
    // a server sending "NOT" yields "NO" and counts as a refusal. An empty expectation matches
    // without touching the stream.
    const auto got = readFull<string::Str>(expected.size(), where);
    const string::StrView want = textOf(expected);
    if (want == "OK" && got == "NO") throw makeError(error::Code::ConnNo, {}, std::nullopt, where);
    if (got == want) return;
    throw makeError(error::Code::ConnProtocol, toMessage("Expected", want, "received", got), std::nullopt, where);
}

void Connection::readExpect(string::StrView expected, std::source_location where) {
    readExpect(bytesOf(expected), where);
}

template <class T>
T Connection::readFull(std::uint64_t n, std::source_location where) {
    QUARN_LOG_AT(log::Topic::Conn, where, "ReadFull:", n);
    if constexpr (std::is_same_v<T, nlohmann::json>) {
        // Zero bytes give a JSON null; an empty text never reaches the parser.
        if (n == 0) return nlohmann::json();
        const string::Str text = readFull<string::Str>(n, where);
        auto parsed = fromStringChecked<nlohmann::json>(string::StrView(text));
        if (!parsed.hasValue()) throw Error(parsed.error());
        return std::move(parsed).value();
    } else {
        T out;
        if (n == 0) return out;
        // Fetched before the resize, so a missing connection is reported without allocating `n`
        // bytes.
        net::Stream& s = stream();
        out.resize(n);
        if (Error e = s.readFull(memory::View<unsigned char>(out.data(), out.size())); e) throw e;
        return out;
    }
}

// The template body lives in this source file, so callers elsewhere can use only the types
// instantiated here; a new one needs a line here and an extern declaration in the header.
template memory::Data<unsigned char> Connection::readFull(std::uint64_t, std::source_location);
template string::Str Connection::readFull(std::uint64_t, std::source_location);
template nlohmann::json Connection::readFull(std::uint64_t, std::source_location);

memory::View<const unsigned char> Connection::readAll(std::uint64_t limit) {
    net::Stream& s = stream();
    // The returned view points into reader_, which is why it is a member. Replacing it gives each
    // call a fresh limit and ends earlier views; connect() and handshake() end them too.
    reader_.reset();
    reader_.emplace(s, limit);
    auto all = reader_->readAll();
    if (!all.hasValue()) throw Error(all.error());
    return *all;
}

rpc::Heartbeat Connection::readHeartbeat(std::uint64_t limit) {
    const string::StrView text = textOf(readAll(limit));
    rpc::Heartbeat out;
    if (Error e = string::convertFromString(out, text); e) throw e;
    return out;
}

// For "OK|1024" followed by the end of the session, `head` is "OK|", `text` is "1024", and 1024 is
// returned with the new session open, ready for the caller to read the body. The size is checked
// before the switch, so a malformed reply leaves the session unswitched.
util::Size Connection::readOkAndResponseSize() {
    const string::Str head = readFull<string::Str>(3);
    if (head != "OK|") throw makeError(error::Code::ConnProtocol, toMessage("Expected 'OK|' received", head));
    // 20 is the digit count of the largest 64-bit value, 18446744073709551615.
    const string::StrView text = textOf(readAll(20));
    // The number conversion takes a leading number and ignores what follows it;
    // a size must be digits alone, or the body would be cut at a wrong length.
    if (text.empty() || text.find_first_not_of("0123456789") != string::StrView::npos)
        throw makeError(error::Code::FromString, toMessage("Size reply is not a decimal number:", text));
    auto size = fromStringChecked<std::uint64_t>(text);
    if (!size.hasValue()) throw Error(size.error());
    switchToPSK();
    return util::Size(*size);
}

void Connection::switchToPSK() {
    ErrorOr<net::TLSContext> context = options_->TLSPSKContext();
    if (!context.hasValue()) throw Error(context.error());
    net::Stream& s = stream();
    // The old session must end first, as both share one socket. The stream object stays the same,
    // so later reads and writes use the new session unchanged.
    if (Error e = s.clientShutdownTLS(true); e) throw e;
    if (Error e = s.clientHandshakeTLS(*context); e) throw e;
}

// May deliver fewer bytes than the buffer holds; the returned view, not the buffer's size, tells
// how many arrived.
memory::View<unsigned char> Connection::__ioRead(memory::View<unsigned char> buffer) {
    auto got = stream().read(buffer);
    if (!got.hasValue()) throw Error(got.error());
    return *got;
}

void Connection::__ioWrite(memory::View<const unsigned char> bytes) {
    write(bytes);
}

ErrorOr<time::Duration> Connection::checkNetwork() noexcept {
    // Timing starts before the TCP connect and stops at the "OK", with no TLS and no retries; the
    // steady clock keeps wall-clock changes out of the result.
    const auto start = std::chrono::steady_clock::now();
    return guarded([&] {
        connect();
        write(string::StrView("!COMMAND"));
        readExpect(string::StrView("OK"));
        return time::Duration(std::chrono::steady_clock::now() - start);
    });
}

} // namespace quarn::conn
