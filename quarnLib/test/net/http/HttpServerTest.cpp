// http::Server on 127.0.0.1 with raw clients: a head that arrives in pieces, a
// body completed by later reads, a body that ends in CR LF, bytes beyond the
// announced length, refused lengths and requests that get no bytes back, the
// "Connection: close" answer, and the records that keep secrets out.
#include "quarnLib/async/currentStop.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/net/Socket.h"
#include "quarnLib/net/http/Server.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/Loopback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using quarn::net::Socket;
using quarn::net::Timeouts;
using quarn::net::http::Request;
using quarn::net::http::Response;
using quarn::test::IsOk;
using quarn::test::bytes;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace code = quarn::error;
namespace http = quarn::net::http;

namespace httpserver_test {

const Timeouts serverTimeouts{10s, 10s, 10s};

/// Sends the pieces to the server at `port` with a pause between them and
/// returns everything the server sends back until it closes the connection.
std::string askAt(std::uint16_t port, const std::vector<std::string>& pieces) {
    auto socket = Socket::connect("127.0.0.1", port, serverTimeouts);
    if (!socket.hasValue()) return "connect failed";
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(50ms);
        if (!socket->write(bytes(pieces[i])).hasValue()) return "write failed";
    }
    std::string reply, in(4096, '\0');
    for (;;) {
        const auto n = socket->read(bytes(in));
        if (!n.hasValue()) return reply;
        reply.append(in, 0, *n);
    }
}

/// A handler that answers 200 with no body.
std::shared_ptr<Response> answerOk(std::string_view, std::shared_ptr<Request> request) {
    return std::make_shared<Response>(*request, 200);
}

/// Whether a record starting with `text` and holding `detail` was captured.
bool recorded(quarn::test::ScopedCapture& capture, std::string_view text, std::string_view detail = {}) {
    for (const auto& record : capture.records())
        if (record.message.starts_with(text) && record.message.std().find(detail) != std::string::npos) return true;
    return false;
}

/// What the handler saw of one request.
struct Seen {
    http::Method method{};
    std::string uri;
    std::string peer;
    http::Headers headers;
    std::string body;
};

class HttpServerFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_THAT(server_.start(), IsOk()); }

    /// Sends the pieces with a pause between them and returns everything the
    /// server sends back until it closes the connection.
    std::string ask(const std::vector<std::string>& pieces) { return askAt(server_.localPort(), pieces); }

    std::optional<Seen> lastSeen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    std::shared_ptr<Response> handle(std::string_view peer, std::shared_ptr<Request> request) {
        if (request->hasHeader("x-throw")) throw std::runtime_error("handler failed");
        if (request->hasHeader("x-null")) return nullptr;
        if (const auto* echo = request->header("x-echo")) { // a bare LF is no line end of the request
            auto response = std::make_shared<Response>(*request, 200);
            response->setHeader("X-Echo", *echo);
            return response;
        }
        {
            std::lock_guard lock(mutex_);
            seen_ = Seen{request->method(), quarn::toString(request->uri()).std(), std::string(peer),
                         request->headers(), request->body().std()};
        }
        auto response = std::make_shared<Response>(*request, 200);
        response->setHeader("Content-Type", "text/plain");
        response->setBody("got " + std::to_string(request->body().size()));
        return response;
    }

    std::mutex mutex_;
    std::optional<Seen> seen_;
    http::Server server_{"http-test", {"127.0.0.1", 0, serverTimeouts}, 4096,
                         [this](std::string_view peer, std::shared_ptr<Request> request) {
                             return handle(peer, std::move(request));
                         }};
};

} // namespace httpserver_test
using namespace httpserver_test;

TEST_F(HttpServerFixture, HeadInThreePiecesAndBodyInTwo) {
    const std::string reply =
        ask({"POST /a?x=1 HT", "TP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\nX-Mixed-Case:  v \r", "\n\r\n1234",
             "567890"});
    EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\ngot 10");
    const auto seen = lastSeen();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, http::Method::Post);
    EXPECT_EQ(seen->uri, "http://127.0.0.1//a?x=1");
    EXPECT_EQ(seen->peer, "127.0.0.1");
    EXPECT_EQ(seen->headers.at("x-mixed-case"), "v");
    EXPECT_EQ(seen->body, "1234567890");
}

TEST_F(HttpServerFixture, BodyIsExactlyTheAnnouncedLength) {
    // A body that ends in CR LF arrives whole (and is answered at once).
    EXPECT_THAT(ask({"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nabc\r\n"}), HasSubstr("got 5"));
    EXPECT_EQ(lastSeen()->body, "abc\r\n");
    // Bytes beyond the length are not kept.
    EXPECT_THAT(ask({"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabcdef"}), HasSubstr("got 3"));
    EXPECT_EQ(lastSeen()->body, "abc");
    // Without a length the body is what came with the head; a zero length keeps nothing.
    EXPECT_THAT(ask({"GET / HTTP/1.1\r\nHost: h\r\n\r\n"}), StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(lastSeen()->body, "");
    EXPECT_THAT(ask({"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\nxyz"}), HasSubstr("got 0"));
}

TEST_F(HttpServerFixture, RequestsThatGetNoBytes) {
    quarn::test::ScopedCapture capture;
    quarn::log::setTopic(quarn::log::Topic::HttpServer, true);
    const struct {
        const char* request;
        const char* record;
    } rows[] = {
        {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", "Failed to parse client request"},
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", "Failed to parse content length"},
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: abc\r\n\r\n", "Failed to parse content length"},
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9223372036854775808\r\n\r\n", "Failed to parse content length"},
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 18446744073709551616\r\n\r\n",
         "Failed to parse content length"},
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4097\r\n\r\n", "Failed to parse content length"},
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +5\r\n\r\nabcde", "Failed to parse content length"},
        {"GET / HTTP/1.1\r\nHost: h\r\nX-Throw: 1\r\n\r\n", "Throw from request handler"},
        {"GET / HTTP/1.1\r\nHost: h\r\nX-Null: 1\r\n\r\n", "Throw from request handler"},
        {"GET / HTTP/1.1\r\nHost: h\r\nX-Echo: a\nSet-Cookie: forged=1\r\n\r\n", "Failed to render response"},
    };
    for (const auto& row : rows) {
        capture.sink().clear();
        EXPECT_EQ(ask({row.request}), "") << row.request;
        bool recorded = false;
        for (const auto& record : capture.records()) recorded = recorded || record.message.starts_with(row.record);
        EXPECT_TRUE(recorded) << row.record;
    }
    // A head that never ends within the largest request size.
    EXPECT_EQ(ask({"GET / HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(5000, 'a')}), "");
}

TEST_F(HttpServerFixture, RecordsFilterSecretHeaders) {
    quarn::test::ScopedCapture capture;
    quarn::log::setTopic(quarn::log::Topic::HttpServer, true);
    quarn::log::setTopic(quarn::log::Topic::HttpParse, true);
    EXPECT_THAT(ask({"GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic c2VjcmV0\r\nCookie: sid=c00kie\r\n"
                     "X-Amz-Security-Token: t0ken\r\n\r\n"}),
                StartsWith("HTTP/1.1 200 OK"));
    bool parsed = false;
    for (const auto& record : capture.records()) {
        EXPECT_THAT(record.message.std(), Not(HasSubstr("c2VjcmV0")));
        EXPECT_THAT(record.message.std(), Not(HasSubstr("c00kie")));
        EXPECT_THAT(record.message.std(), Not(HasSubstr("t0ken")));
        parsed = parsed || record.message.starts_with("Parsed request");
    }
    EXPECT_TRUE(parsed);
}

TEST(HttpServerLimits, HeadAndBodyMustArriveWithinTheDeadline) {
    quarn::test::ScopedCapture capture;
    quarn::log::setTopic(quarn::log::Topic::HttpServer, true);
    // Each byte comes well within the read timeout; the request as a whole not
    // within the deadline of 2 s.
    http::Server server{"http-slow", {"127.0.0.1", 0, serverTimeouts}, 4096, answerOk, 2s};
    ASSERT_THAT(server.start(), IsOk());
    const struct {
        const char* why;
        std::string start;
        const char* record;
    } rows[] = {
        {"head", "GET / HTTP/1.1\r\nHost: h\r\nX-Pad: ", "Failed to read"},
        {"body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4000\r\n\r\n", "Failed to read body"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        capture.sink().clear();
        auto socket = Socket::connect("127.0.0.1", server.localPort(), Timeouts{10s, 60s, 10s});
        ASSERT_TRUE(socket.hasValue());
        ASSERT_TRUE(socket->write(bytes(row.start)).hasValue());
        const auto began = std::chrono::steady_clock::now();
        std::atomic<bool> answered{false};
        std::thread dribble([&] {
            while (!answered && std::chrono::steady_clock::now() - began < 45s) {
                if (!socket->write(bytes("a")).hasValue()) return;
                std::this_thread::sleep_for(200ms);
            }
        });
        std::string in(64, '\0');
        const auto got = socket->read(bytes(in));
        const auto took = std::chrono::steady_clock::now() - began;
        answered = true;
        dribble.join();
        ASSERT_FALSE(got.hasValue()) << "the server answered";
        // Closed by the server (an end or a reset), not the client's own timeout.
        EXPECT_FALSE(got.error().is(code::Code::NetTimeout)) << got.error().what();
        EXPECT_LT(took, 20s);
        EXPECT_TRUE(recorded(capture, row.record, "The request did not arrive within"));
    }
    EXPECT_THAT(askAt(server.localPort(), {"GET / HTTP/1.1\r\nHost: h\r\n\r\n"}), StartsWith("HTTP/1.1 200 OK"));
}

TEST(HttpServerLimits, ARequestTooLargeToHoldIsLoggedAndTheServerGoesOn) {
    quarn::test::ScopedCapture capture;
    // No size bound of its own: the announced body is more than a text can hold
    // (std::length_error; a std::bad_alloc takes the same way).
    http::Server server{"http-unbounded", {"127.0.0.1", 0, serverTimeouts}, std::numeric_limits<std::uint64_t>::max(),
                        answerOk};
    ASSERT_THAT(server.start(), IsOk());
    EXPECT_EQ(askAt(server.localPort(), {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 18446744073709551000\r\n\r\nab"}),
              "");
    EXPECT_TRUE(recorded(capture, "Accept handler threw"));
    EXPECT_THAT(askAt(server.localPort(), {"GET / HTTP/1.1\r\nHost: h\r\n\r\n"}), StartsWith("HTTP/1.1 200 OK"));
}

TEST(HttpServerLimits, AHandlerStillRunningWhenTheServerEndsKeepsItsState) {
    std::atomic<bool> entered{false};
    std::string seen;
    std::thread client;
    {
        const std::string state(64, 's'); // held by the handler, on the heap
        auto server = std::make_unique<http::Server>(
            "http-ending", quarn::net::Server::Options{"127.0.0.1", 0, serverTimeouts}, 4096,
            [state, &entered, &seen](std::string_view, std::shared_ptr<Request> request) {
                entered = true;
                // Serves until the server is ending, then uses what it holds.
                const auto until = std::chrono::steady_clock::now() + 60s;
                while (!quarn::async::currentStopWanted() && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(10ms);
                seen = state;
                return std::make_shared<Response>(*request, 200);
            });
        ASSERT_THAT(server->start(), IsOk());
        const std::uint16_t port = server->localPort();
        client = std::thread([port] { (void)askAt(port, {"GET / HTTP/1.1\r\nHost: h\r\n\r\n"}); });
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!entered && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(entered);
        server.reset();
    }
    client.join();
    EXPECT_EQ(seen, std::string(64, 's'));
}
