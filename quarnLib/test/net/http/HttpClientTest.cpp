// http::Client against the library's own server on 127.0.0.1: the user-agent,
// every method, redirects (a signed request is never redirected; others only to
// http and https), and a missing CA file that fails an HTTPS request instead of
// turning verification off.
#include "quarnLib/net/aws/init.h"
#include "quarnLib/net/aws/sigv4.h"
#include "quarnLib/net/http/Client.h"
#include "quarnLib/net/http/Factory.h"
#include "quarnLib/net/http/Server.h"
#include "quarnLib/string/fromString.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/test/support/ErrorMatchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

using namespace std::chrono_literals;
using quarn::net::http::Client;
using quarn::net::http::ClientConfig;
using quarn::net::http::Factory;
using quarn::net::http::Method;
using quarn::net::http::Request;
using quarn::net::http::Response;
using quarn::net::http::URI;
using quarn::test::HasError;
using quarn::test::IsOk;
using ::testing::HasSubstr;
namespace code = quarn::error;
namespace http = quarn::net::http;

namespace httpclient_test {

const quarn::net::Timeouts peerTimeouts{10s, 10s, 10s};

/// A server that answers "<method> <agent>" or, for a path holding "redirect",
/// a 302 to `location`; counts its requests.
class LocalPeer {
public:
    // The server listens once the constructor is done, so url() can ask for its port. The check is
    // an EXPECT because the ASSERT macros return, which a constructor does not allow.
    explicit LocalPeer(std::string location = {}) : location_(std::move(location)) {
        EXPECT_THAT(server_.start(), IsOk());
    }

    // The server is configured with port 0, so the system picks a free one and the number is known
    // only after the start.
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(server_.localPort()) + std::string(path);
    }
    int requests() const { return requests_; }

private:
    std::shared_ptr<Response> handle(std::shared_ptr<Request> request) {
        // Counted before the path is looked at, so redirects count as well. The counter is atomic
        // because the server answers on another thread while the test waits in send.
        ++requests_;
        auto response = std::make_shared<Response>(*request, 200);
        if (request->uri().path().find("redirect") != quarn::string::Str::npos) {
            response->setCode(302);
            response->setHeader("Location", location_);
            return response;
        }
        const auto* agent = request->header("user-agent");
        // A request without the header gives "-", so a missing agent shows up in the comparison.
        response->setBody(quarn::toString(request->method()) + " " + (agent ? *agent : quarn::string::Str("-")));
        return response;
    }

    std::string location_;
    std::atomic<int> requests_{0};
    // Declared last, so it is destroyed first: the handler uses the location and the counter,
    // which must outlive the server.
    http::Server server_{"http-peer", {"127.0.0.1", 0, peerTimeouts}, 64 * 1024,
                         [this](std::string_view, std::shared_ptr<Request> request) { return handle(request); }};
};

ClientConfig testConfig() {
    ClientConfig config;
    config.connectTimeoutMs = 10000;
    config.httpRequestTimeoutMs = 30000;
    // Switched on for all these tests, so that a 302 that still reaches the caller is the client's
    // decision for that request and not the configuration.
    config.followRedirects = true;
    return config;
}

URI peerUri(const std::string& text) { return quarn::fromString<URI>(text); }

class HttpClientFixture : public ::testing::Test {
protected:
    // Declared before the client, so the scope is entered before the client is built and left
    // after it is destroyed.
    quarn::Scope<std::function<void()>> started_ = quarn::net::aws::initScope();
    Client client_{testConfig()};
};

} // namespace httpclient_test
using namespace httpclient_test;

TEST_F(HttpClientFixture, EveryMethodWithTheLibrarysAgent) {
    LocalPeer peer;
    for (const Method method : {Method::Get, Method::Post, Method::Delete, Method::Put, Method::Patch}) {
        auto response = client_.send(*Factory::makeRequest(peerUri(peer.url("/m")), method, "body"));
        ASSERT_TRUE(response.hasValue()) << response.error().what();
        EXPECT_EQ(response->code(), 200);
        EXPECT_EQ(response->body(), quarn::toString(method) + " " + Factory::userAgent());
        EXPECT_EQ(*response->header("connection"), "close");
    }
    // HEAD is tested apart from the loop because its response carries no body to compare; the
    // status has to do.
    auto head = client_.send(*Factory::makeRequest(peerUri(peer.url("/m")), Method::Head));
    ASSERT_TRUE(head.hasValue()) << head.error().what();
    EXPECT_EQ(head->code(), 200);
    EXPECT_THAT(Factory::userAgent().std(), ::testing::MatchesRegex("[^/]+/[0-9.]+"));
}

TEST_F(HttpClientFixture, SignedRequestsAreNeverRedirected) {
    LocalPeer target;
    // Its 302 points to the other server, and "/landed" does not hold "redirect", so a client that
    // follows ends there with a 200.
    LocalPeer redirecting(target.url("/landed"));
    // Unsigned: followed.
    auto followed = client_.send(*Factory::makeRequest(peerUri(redirecting.url("/redirect")), Method::Get));
    ASSERT_TRUE(followed.hasValue()) << followed.error().what();
    EXPECT_EQ(followed->code(), 200);
    // The baseline for the signed request below: the count has to stay at 1.
    EXPECT_EQ(target.requests(), 1);

    auto request = Factory::makeRequest(peerUri(redirecting.url("/redirect")), Method::Post, "{}");
    // A SigV4 signature covers the host, so it would not be valid at the redirect's target, and
    // following would hand the signed headers to another server.
    quarn::net::aws::signRequest(*request, {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"}, "us-east-1",
                                 "ssm", std::chrono::system_clock::now());
    auto signedReply = client_.send(*request);
    ASSERT_TRUE(signedReply.hasValue()) << signedReply.error().what();
    // The redirect comes back as an ordinary response, not as an error, and the caller sees the
    // 302 itself.
    EXPECT_EQ(signedReply->code(), 302);
    EXPECT_EQ(target.requests(), 1); // the other host saw nothing
}

// Here the request is unsigned, so the client does try to follow. A target scheme other than http
// or https makes the whole send fail instead of returning the 302.
TEST_F(HttpClientFixture, RedirectsOnlyToHttpAndHttps) {
    LocalPeer redirecting("file:///etc/passwd");
    EXPECT_THAT(client_.send(*Factory::makeRequest(peerUri(redirecting.url("/redirect")), Method::Get)),
                HasError(code::Code::HttpClient));
    LocalPeer ftp("ftp://127.0.0.1/x");
    EXPECT_THAT(client_.send(*Factory::makeRequest(peerUri(ftp.url("/redirect")), Method::Get)),
                HasError(code::Code::HttpClient));
}

TEST_F(HttpClientFixture, MissingCaFileFailsHttps) {
    ClientConfig config = testConfig();
    config.caFile = "/nonexistent/curl-ca-bundle.crt";
    const Client client(config);
    // No server is needed at this address. The message has to name the CA file, which tells this
    // failure from a refused connection.
    EXPECT_THAT(client.send(*Factory::makeRequest(peerUri("https://127.0.0.1:1/"), Method::Get)),
                HasError(code::Code::HttpClient, HasSubstr("CA file not found")));
}

TEST_F(HttpClientFixture, HeaderLineBreaksAreRefused) {
    LocalPeer peer;
    // Sent as it is, the value would end its line after "a" and put a second header, "Host:
    // other", into the request. Building the request still succeeds; the refusal comes from send.
    auto request = Factory::makeRequest(peerUri(peer.url("/")), Method::Get, "", {{"x-evil", "a\r\nHost: other"}});
    EXPECT_THAT(client_.send(*request), HasError(code::Code::HttpClient, HasSubstr("line break")));
    // The request was refused before anything reached the server.
    EXPECT_EQ(peer.requests(), 0);
}
