// http::Server on 127.0.0.1 with raw clients: a head that arrives in pieces, a
// body completed by later reads, a body that ends in CR LF, bytes beyond the
// announced length, refused lengths and requests that get no bytes back, the
// "Connection: close" answer, and the records that keep secrets out.
#include "quarnLib/log/Options.h"
#include "quarnLib/net/Socket.h"
#include "quarnLib/net/http/Server.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/Loopback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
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
    std::string ask(const std::vector<std::string>& pieces) {
        auto socket = Socket::connect("127.0.0.1", server_.localPort(), serverTimeouts);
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
