// Parsing the text of one request: the request line, the header map and its
// failures, and a body kept byte for byte.
#include "quarnLib/net/http/parse.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/test/support/ErrorMatchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

using quarn::net::http::Method;
using quarn::net::http::Scheme;
using quarn::net::http::parseRequest;
using quarn::test::HasError;
using quarn::test::thrown;
using ::testing::HasSubstr;
namespace code = quarn::error;
namespace internal = quarn::net::http::internal;

// Feeds literal request texts to parseRequest, and where only one step matters to
// internal::parseRequestMethodPathScheme or internal::parseHeaders, then compares the parts that
// come out. The tests share no state, so each runs alone. Accepted texts are checked through the
// returned request; refused ones must throw, and the thrown error is matched by code and message.
TEST(HttpParse, MinimalRequest) {
    const auto request = parseRequest("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(request->method(), Method::Get);
    EXPECT_EQ(request->uri().scheme(), Scheme::Http);
    EXPECT_EQ(quarn::toString(request->uri()), "http://h//");
    EXPECT_TRUE(request->body().empty());
    const auto [method, target, scheme] = internal::parseRequestMethodPathScheme("post /a%2Fb?x=1+2 HTTPS/1.1");
    EXPECT_EQ(method, Method::Post);
    EXPECT_EQ(target, "/a%2Fb?x=1+2"); // as written
    EXPECT_EQ(scheme, Scheme::Https);
}

TEST(HttpParse, HostsWithAPortOrAnAddress) {
    const std::pair<const char*, const char*> rows[] = {
        {"h:8080", "http://h:8080//a?q=1"}, {"127.0.0.1", "http://127.0.0.1//a?q=1"}, {"[::1]:81", "http://[::1]:81//a?q=1"}};
    for (const auto& [host, uri] : rows) {
        const auto request = parseRequest(std::string("GET /a?q=1 HTTP/1.1\r\nHost: ") + host + "\r\n\r\n");
        EXPECT_EQ(quarn::toString(request->uri()), uri) << host;
        EXPECT_EQ(request->uri().path(), "//a") << host;
        EXPECT_EQ(request->uri().query(), "q=1") << host;
    }
}

TEST(HttpParse, ProtocolWordsGiveTheScheme) {
    // The version plays no part and neither does case. A word that is not HTTP, such as SPDY, is
    // not refused but gives Https.
    const std::pair<const char*, Scheme> rows[] = {
        {"HTTP/1.0", Scheme::Http}, {"http", Scheme::Http}, {"HTTPS/1.1", Scheme::Https}, {"SPDY", Scheme::Https}};
    for (const auto& [word, scheme] : rows)
        EXPECT_EQ(std::get<2>(internal::parseRequestMethodPathScheme(std::string("GET / ") + word)), scheme) << word;
}

TEST(HttpParse, Refusals) {
    // Many rows break a single rule. Where a text breaks two, the expected message fixes which
    // check comes first. "Host : h" fails as a missing host because the space before the colon
    // keeps the name from matching "host".
    const struct {
        const char* text;
        code::Code code;
        const char* message;
    } rows[] = {
        {"GET  / HTTP/1.1\r\nHost: h\r\n\r\n", code::Code::HttpParse, "Invalid http request"},
        {"GET / HTTP/1.1 \r\nHost: h\r\n\r\n", code::Code::HttpParse, "Invalid http request"},
        {"GET  /  HTTP/1.1\r\n\r\n", code::Code::HttpParse, "Invalid http request"}, // before the missing host
        {"OPTIONS / HTTP/1.1\r\nHost: h\r\n\r\n", code::Code::FromString, "Invalid http method OPTIONS"},
        {"GET / HTTP/1.1", code::Code::HttpParse, "No lines detected in http request"},
        {"GET / HTTP/1.1\nHost: h\n\n", code::Code::HttpParse, "Invalid http request"}, // a bare LF ends no line
        {"GET / HTTP/1.1\r\nHost : h\r\n\r\n", code::Code::HttpParse, "Headers missing host"},
        {"GET / HTTP/1.1\r\nHost: a\r\nHOST: b\r\n\r\n", code::Code::HttpParse, "Duplicate key in header HOST"},
        {"GET / HTTP/1.1\r\n\r\n", code::Code::HttpParse, "Duplicate key in header"},
        // A host that would change the path, the query, the user or the fragment.
        {"GET /a HTTP/1.1\r\nHost: h/admin\r\n\r\n", code::Code::HttpParse, "Invalid host in header h/admin"},
        {"GET /a HTTP/1.1\r\nHost: h?x=1\r\n\r\n", code::Code::HttpParse, "Invalid host in header h?x=1"},
        {"GET /a HTTP/1.1\r\nHost: h#f\r\n\r\n", code::Code::HttpParse, "Invalid host in header h#f"},
        {"GET /a HTTP/1.1\r\nHost: user@h\r\n\r\n", code::Code::HttpParse, "Invalid host in header user@h"},
        {"GET /a HTTP/1.1\r\nHost: h:80/x\r\n\r\n", code::Code::HttpParse, "Invalid host in header h:80/x"},
    };
    // Code and message are both matched, since most rows share the code HttpParse and only the
    // message tells the refusals apart.
    for (const auto& row : rows)
        EXPECT_THAT(thrown([&] { (void)parseRequest(row.text); }), HasError(row.code, HasSubstr(row.message)))
            << row.text;
}

TEST(HttpParse, HeaderNamesAndValues) {
    // Names are stored in lower case, so lookups in the map must use lower case. Spaces and tabs
    // are cut from both ends of a value, but the two spaces inside "a  b" stay. A line without a
    // colon becomes a name with an empty value, and the last line needs no CR LF.
    const auto headers = internal::parseHeaders("HOST:h\r\nX-Pad: \t a  b \t\r\nno colon here");
    EXPECT_EQ(headers.at("host"), "h");
    EXPECT_EQ(headers.at("x-pad"), "a  b");
    EXPECT_EQ(headers.at("no colon here"), "");
}

TEST(HttpParse, BodyKeptByteForByte) {
    // A final CR LF belongs to the body.
    const auto request = parseRequest("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nabc\r\n");
    // Three letters plus CR LF make the five announced bytes; trimming line ends here would leave
    // only three.
    EXPECT_EQ(request->body(), "abc\r\n");
    EXPECT_EQ(*request->header("content-length"), "5");
}
