// The library's HTTP types: URI text forms (the encoded form kept, the text
// reading back), method and scheme texts, the request builder, the text forms of
// requests and responses (sensitive header values filtered in records), and the
// client configuration from the net.http settings.
#include "quarnLib/Quarn/Config.h"
#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/json/fromJson.h"
#include "quarnLib/json/toJson.h"
#include "quarnLib/net/aws/init.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/net/aws/options.h"
#include "quarnLib/net/http/Factory.h"
#include "quarnLib/net/http/Message.h"
#include "quarnLib/net/http/URI.h"
#include "quarnLib/string/fromString.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/test/support/ErrorMatchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace std::chrono_literals;
using quarn::net::http::Factory;
using quarn::net::http::Method;
using quarn::net::http::Request;
using quarn::net::http::Response;
using quarn::net::http::Scheme;
using quarn::net::http::URI;
using quarn::test::HasError;
using quarn::test::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;
namespace code = quarn::error;

namespace httptypes_test {

// Turns texts into URIs, methods, schemes, requests and responses and back again, and checks
// client settings and the start and stop of the aws layer. Two helpers carry most text checks:
// uriOf reads a URI and textOf writes a value. The configuration tests work on the process-wide
// settings document and log topics, so a test that loads settings must clear them before it ends,
// or later tests read its values.
URI uriOf(std::string_view text) { return quarn::fromString<URI>(text); }

// The conversion to std::string lets the result be compared with literals and used with the string
// matchers.
std::string textOf(const auto& value) { return quarn::toString(value).std(); }

} // namespace httptypes_test
using namespace httptypes_test;

TEST(HttpUri, TextReadsBackWithEscapesKeptInPlace) {
    // Escapes that would change the structure when decoded stay encoded.
    for (const char* text : {"http://example.org/a%2Fb", "http://example.org/a%3Fb?x=%23y", "https://h:8443/p+q?x=1+2",
                             "http://h/a%20b", "http://127.0.0.1:8080//a?x=1", "https://h/", "http://h"}) {
        SCOPED_TRACE(text);
        const URI uri = uriOf(text);
        EXPECT_EQ(textOf(uri), text);
        // Equal text alone would not show that the parsed parts agree, so the URI read from the
        // written text is compared as well.
        EXPECT_EQ(uriOf(textOf(uri)), uri);
    }
}

TEST(HttpUri, PartsAndDecodedSegments) {
    const URI uri = uriOf("https://example.org:8443/a%2Fb/c%20d/?x=1+2");
    EXPECT_EQ(uri.scheme(), Scheme::Https);
    EXPECT_EQ(uri.authority(), "example.org");
    EXPECT_EQ(uri.port(), 8443);
    EXPECT_EQ(uri.path(), "/a%2Fb/c%20d/");
    EXPECT_EQ(uri.query(), "x=1+2");
    // The path is split before its segments are decoded: "a%2Fb" stays one segment and becomes
    // "a/b". Decoding first would yield three segments. The final slash adds no empty segment.
    EXPECT_THAT(uri.pathSegments(), ::testing::ElementsAre("a/b", "c d"));
    EXPECT_EQ(uriOf("http://h:80/").port(), 80);
    // Without a port in the text, the scheme supplies it: 443 for https, and 80 for the default
    // URI in the next test.
    EXPECT_EQ(uriOf("https://h/").port(), 443);
}

TEST(HttpUri, EmptyTextQueryJsonAndRender) {
    EXPECT_EQ(uriOf(""), URI());
    EXPECT_EQ(URI().port(), 80);
    EXPECT_EQ(textOf(URI()), "");
    EXPECT_EQ(textOf(uriOf("http:///path")), ""); // an empty authority has the empty text
    const URI withQuery = uriOf("http://h/p?a=1&b=2");
    EXPECT_EQ(quarn::json::convertToJson(withQuery).value(), nlohmann::json("http://h/p?a=1&b=2"));
    // The rendered form leaves out the query, while the JSON form above keeps it, so only the JSON
    // form can be read back whole.
    EXPECT_EQ(withQuery.__render(), "http://h/p");
}

TEST(HttpMethod, TextsInAnyCaseAndRefusal) {
    const std::pair<const char*, Method> rows[] = {{"get", Method::Get},       {"POST", Method::Post},
                                                   {"Delete", Method::Delete}, {"pUt", Method::Put},
                                                   {"HEAD", Method::Head},     {"patch", Method::Patch}};
    for (const auto& [text, method] : rows) {
        auto parsed = quarn::fromStringChecked<Method>(std::string_view(text));
        ASSERT_TRUE(parsed.hasValue()) << text;
        EXPECT_EQ(*parsed, method);
        // The written text has a case of its own, which need not be that of the input, so the
        // comparison ignores case.
        EXPECT_TRUE(quarn::string::equalsNoCase(textOf(method), text));
    }
    // "GET " is refused because a method text is not trimmed, unlike the scheme " HTTP " below.
    for (const char* text : {"FOO", "OPTIONS", "", "GET "}) {
        Method out{};
        EXPECT_THAT(quarn::string::convertFromString(out, std::string_view(text)),
                    HasError(code::Code::FromString, HasSubstr("Invalid http method")))
            << text;
    }
    Scheme scheme{};
    ASSERT_THAT(quarn::string::convertFromString(scheme, std::string_view(" HTTP ")), IsOk());
    EXPECT_EQ(scheme, Scheme::Http);
    // Reading a scheme does not fail on an unknown word: "ftp" succeeds and gives Https. A caller
    // that must reject other schemes has to check the text itself.
    ASSERT_THAT(quarn::string::convertFromString(scheme, std::string_view("ftp")), IsOk());
    EXPECT_EQ(scheme, Scheme::Https);
}

TEST(HttpRequest, BuiltWithAgentLengthAndHeaders) {
    const auto empty = Factory::makeRequest(uriOf("http://h/a"), Method::Get);
    EXPECT_EQ(*empty->header("user-agent"), Factory::userAgent());
    // An empty body gets no Content-Length at all, not a length of 0.
    EXPECT_FALSE(empty->hasHeader("Content-Length"));
    EXPECT_EQ(textOf(*empty), "GET /a HTTP/1.1\r\nuser-agent: " + Factory::userAgent() + "\r\n\r\n");

    // The URI has no path, yet the request line must name one, so "/" is written. The order of the
    // headers is left open, hence the checks on only the start and the end of the text.
    const auto three = Factory::makeRequest(uriOf("https://h"), Method::Post, "abc", {{"X-Thing", "1"}});
    EXPECT_EQ(*three->header("content-length"), "3");
    EXPECT_EQ(*three->header("x-thing"), "1");
    const std::string text = textOf(*three);
    EXPECT_THAT(text, ::testing::StartsWith("POST / HTTPS/1.1\r\n"));
    EXPECT_THAT(text, ::testing::EndsWith("\r\n\r\nabc"));
    EXPECT_EQ(textOf(*three), text); // the same twice

    // A header given by the caller replaces the default agent, and the lookup finds it in any
    // case.
    const auto agent = Factory::makeRequest(uriOf("http://h/"), Method::Get, {}, {{"user-agent", "other"}});
    EXPECT_EQ(*agent->header("User-Agent"), "other");
}

TEST(HttpRequest, RecordsFilterSecretHeaders) {
    const auto request = Factory::makeRequest(uriOf("http://h/"), Method::Get, "",
                                              {{"Authorization", "AWS4 secret-sig"},
                                               {"Cookie", "session=s3cr3t"},
                                               {"X-Amz-Security-Token", "tok3n"},
                                               {"X-Other", "visible"}});
    // Both text forms of a request are filtered, so neither can serve as the bytes to send when
    // such a header is present. The list holds its strings until the loop ends.
    for (const std::string& text : {textOf(*request), request->__render().std()}) {
        EXPECT_THAT(text, Not(HasSubstr("secret-sig")));
        EXPECT_THAT(text, Not(HasSubstr("s3cr3t")));
        EXPECT_THAT(text, Not(HasSubstr("tok3n")));
        EXPECT_THAT(text, HasSubstr("authorization: [FILTERED]"));
        EXPECT_THAT(text, HasSubstr("x-other: visible"));
    }
    // Responses differ from requests here: toString keeps the secret value because it produces
    // what goes on the wire, so records must use logText instead.
    Response response(Scheme::Http, 200);
    response.setHeader("Set-Cookie", "id=s3cr3t");
    EXPECT_THAT(response.logText().std(), Not(HasSubstr("s3cr3t")));
    EXPECT_THAT(textOf(response), HasSubstr("Set-Cookie: id=s3cr3t")); // the wire form is whole
}

TEST(HttpResponse, StatusLinesAndReasons) {
    // A code without a known reason repeats its number in the reason's place, as 500 does below.
    EXPECT_EQ(textOf(Response(Scheme::Http, 404)), "HTTP/1.1 404 404\r\n\r\n");
    const struct {
        int code;
        const char* line;
    } rows[] = {{100, "HTTP/1.1 100 Continue\r\n"},        {200, "HTTP/1.1 200 OK\r\n"},
                {202, "HTTP/1.1 202 Accepted\r\n"},        {405, "HTTP/1.1 405 Method not allowed\r\n"},
                {-1, "HTTP/1.1 -1 Request not made\r\n"}, {500, "HTTP/1.1 500 500\r\n"}};
    for (const auto& row : rows) EXPECT_THAT(textOf(Response(Scheme::Http, row.code)), ::testing::StartsWith(row.line));
    // A response built from a request takes over its scheme, which shows in the status line as
    // HTTPS/1.1. No Content-Length is added for the body.
    Response https(*Factory::makeRequest(uriOf("https://h/"), Method::Get), 200);
    https.setHeader("Connection", "close");
    https.setBody("body");
    EXPECT_EQ(textOf(https), "HTTPS/1.1 200 OK\r\nConnection: close\r\n\r\nbody");
}

TEST(HttpClientConfig, DefaultsAndTheirRecord) {
    quarn::test::ScopedCapture capture;
    // The topic has to be on before the configuration is built, since the record is made during
    // that call.
    quarn::log::setTopic(quarn::log::Topic::HttpClient, true);
    auto config = quarn::net::aws::clientConfiguration();
    ASSERT_TRUE(config.hasValue()) << config.error().what();
    EXPECT_TRUE(config->tcpKeepAlive);
    EXPECT_TRUE(config->followRedirects);
    EXPECT_EQ(config->connectTimeoutMs, 30000);
    EXPECT_EQ(config->httpRequestTimeoutMs, 120000);
    EXPECT_EQ(config->maxConnections, 100u);
    EXPECT_EQ(config->lowSpeedLimit, 0u);
    EXPECT_EQ(config->requestTimeoutMs, 0);
    EXPECT_EQ(config->caFile, quarn::net::aws::caBundlePath());
    int records = 0;
    for (const auto& record : capture.records()) {
        // Other records may be captured too; only those with this message are checked and counted,
        // and the count must end at one.
        if (record.message != "Curl client config") continue;
        ++records;
        EXPECT_EQ(record.topic, quarn::log::Topic::HttpClient);
        EXPECT_FALSE(record.level.has_value());
        EXPECT_EQ(record.fields.at("lowSpeedLimit"), 0);
        EXPECT_EQ(record.fields.at("requestTimeoutMs"), 0);
        EXPECT_EQ(record.fields.at("maxConnections"), 100);
        EXPECT_EQ(record.fields.at("connectTimeoutMs"), 30000);
        EXPECT_EQ(record.fields.at("httpRequestTimeoutMs"), 120000);
    }
    EXPECT_EQ(records, 1);
}

TEST(HttpClientConfig, OutOfRangeSettingsAreRefusedNotFatal) {
    const char* argv[] = {"probe", nullptr};
    const quarn::Quarn::LibApp app("Ferrow", 1, argv);
    auto& doc = quarn::conf::globalDoc();
    // Takes the inner key and value pairs as raw JSON text and wraps them in the net.http section,
    // so each case names only the settings it changes.
    const auto httpSection = [](const char* keys) {
        return nlohmann::json::parse(std::string(R"({"net": {"http": {)") + keys + "}}}");
    };
    // 720 hours are 2592000000 ms, above 2147483647, the largest timeout that fits.
    doc.loadJson(httpSection(R"("connect_timeout": "720h")")); // 2592000000 ms
    EXPECT_THAT(quarn::net::aws::clientConfiguration(),
                HasError(code::Code::InvalidParam, HasSubstr("net.http.connect_timeout is out of range")));
    // One more than 4294967295, the largest limit that fits. Each load replaces the earlier
    // settings, so the refused timeout is gone.
    doc.loadJson(httpSection(R"("low_speed_limit": "4294967296")"));
    EXPECT_THAT(quarn::net::aws::clientConfiguration(),
                HasError(code::Code::InvalidParam, HasSubstr("net.http.low_speed_limit is out of range")));
    // The bad limit is still loaded here, so creating a client must report the same kind of error.
    EXPECT_THAT(Factory::makeClient({}), HasError(code::Code::InvalidParam));
    // The largest values that fit are kept exactly, the fraction of a millisecond dropped.
    doc.loadJson(httpSection(R"("request_timeout": "2147483647999999ns", "low_speed_limit": "4294967295")"));
    // 2147483647999999 ns are 2147483647.999999 ms; rounding up would overflow the field, so the
    // fraction is cut.
    auto config = quarn::net::aws::clientConfiguration();
    // Cleared before the assertion, because a failed ASSERT leaves the test at once and would
    // leave these settings to later tests.
    doc.loadJson(nullptr);
    ASSERT_TRUE(config.hasValue()) << config.error().what();
    EXPECT_EQ(config->requestTimeoutMs, 2147483647);
    EXPECT_EQ(config->lowSpeedLimit, 4294967295u);
}

TEST(HttpClientConfig, ClientKeepsCallersSettingsButTheLibrarysCaFile) {
    quarn::net::http::ClientConfig mine;
    mine.connectTimeoutMs = 5000;
    mine.caFile = "/nonexistent/ca.pem";
    auto client = Factory::makeClient(mine);
    ASSERT_TRUE(client.hasValue()) << client.error().what();
    EXPECT_EQ((*client)->config().connectTimeoutMs, 5000);
    // The caller's caFile is overwritten even though it was set, while the timeout above is kept.
    EXPECT_EQ((*client)->config().caFile, quarn::net::aws::caBundlePath());
}

TEST(HttpUri, ReadsFromJsonAsAConfigurationValue) {
    URI uri;
    // The JSON string goes through the same escape-keeping form as plain text: "%2F" and "%23"
    // stay encoded.
    ASSERT_THAT(quarn::json::convertFromJson(uri, nlohmann::json("https://h:8443/a%2Fb?q=%23")), IsOk());
    EXPECT_EQ(uri.port(), 8443);
    EXPECT_EQ(uri.path(), "/a%2Fb");
    EXPECT_EQ(uri.query(), "q=%23");
}

TEST(HttpLayer, ScopedStartStopsOnce) {
    namespace aws = quarn::net::aws;
    {
        auto scope = aws::initScope();
        EXPECT_TRUE(aws::started());
        // Starts are not counted: after this second start a single shutdown is enough to stop the
        // layer.
        ASSERT_THAT(aws::init(), IsOk()); // a restart while started
        EXPECT_TRUE(aws::started());
        aws::shutdown();
        EXPECT_FALSE(aws::started());
    } // the scope finds the layer stopped already
    EXPECT_FALSE(aws::started());
    {
        // The layer can start again after a full stop. With no explicit shutdown in this block,
        // the end of the scope must do the stopping.
        auto scope = aws::initScope();
        EXPECT_TRUE(aws::started());
    }
    EXPECT_FALSE(aws::started());
}
