#pragma once
// quarn::net::http::Request and quarn::net::http::Response: the in-memory HTTP
// messages of the library's server and client.
//
//   auto request = Factory::makeRequest(uri, Method::Post, body, headers);
//   Response response(*request, 200);
//   response.setHeader("Content-Type", "text/plain");
//   response.setBody("done");
//   toString(response);   "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\ndone"
//
// A request's header names are kept in lower case (names compare without regard
// to letter case); a response keeps its header names as set, in the order set.
//
// Text forms:
// - request: "<METHOD> <path> <SCHEME>/1.1" CR LF, one "name: value" CR LF per
//   header, CR LF, the body. The render form (a message piece) stops after the
//   header lines. Both are for records: the values of Authorization, Cookie and
//   X-Amz-* headers (and of Proxy-Authorization and Set-Cookie) read "[FILTERED]".
// - response: the wire form "<SCHEME>/1.1 <code> <reason>" CR LF, the header
//   lines, CR LF, the body; the scheme is that of the request it answers (so an
//   https request is answered "HTTPS/1.1"). Reasons: 100 "Continue", 200 "OK",
//   202 "Accepted", 405 "Method not allowed", -1 "Request not made", any other
//   code the code again ("HTTP/1.1 404 404"). A header holding CR or LF has no
//   wire form (the server then answers nothing). `logText` is the same with the
//   sensitive header values filtered.

#include "quarnLib/net/http/Method.h"
#include "quarnLib/net/http/URI.h"
#include "quarnLib/string/Str.h"

#include <map>
#include <utility>
#include <vector>

namespace quarn::net::http {

/// Header names to values, ordered by byte comparison of the names.
using Headers = std::map<string::Str, string::Str>;

/// Whether the value of a header must never reach a record (names in any case).
bool isSensitiveHeader(string::StrView name) noexcept;

/// The reason phrase of a status code.
string::Str reasonPhrase(int code);

class Request {
public:
    Request(URI uri, Method method) : uri_(std::move(uri)), method_(method) {}

    const URI& uri() const noexcept { return uri_; }
    URI& uri() noexcept { return uri_; }
    Method method() const noexcept { return method_; }
    void setMethod(Method method) noexcept { method_ = method; }

    /// The headers, names in lower case.
    const Headers& headers() const noexcept { return headers_; }
    /// Sets (or replaces) a header; the name is stored in lower case.
    void setHeader(string::StrView name, string::StrView value);
    /// Whether the header is present (name in any case).
    bool hasHeader(string::StrView name) const;
    /// The header's value, or null (name in any case).
    const string::Str* header(string::StrView name) const;
    void removeHeader(string::StrView name);

    /// The body bytes; empty when the request has none.
    const string::Str& body() const noexcept { return body_; }
    void setBody(string::Str body) noexcept { body_ = std::move(body); }

    string::Str __toString() const;
    string::Str __render() const;

private:
    URI uri_;
    Method method_;
    Headers headers_;
    string::Str body_;
};

class Response {
public:
    /// A response to a request of the given scheme.
    explicit Response(Scheme scheme, int code = 200) noexcept : scheme_(scheme), code_(code) {}
    /// A response to `request`, with the request's scheme.
    explicit Response(const Request& request, int code = 200) noexcept
        : Response(request.uri().scheme(), code) {}

    Scheme scheme() const noexcept { return scheme_; }
    int code() const noexcept { return code_; }
    void setCode(int code) noexcept { code_ = code; }

    const std::vector<std::pair<string::Str, string::Str>>& headers() const noexcept { return headers_; }
    /// Replaces the value of a header of the same name (in any case), else adds it.
    void setHeader(string::StrView name, string::StrView value);
    /// Adds a header line even when the name is present already.
    void addHeader(string::StrView name, string::StrView value);
    /// The first header of that name (in any case), or null.
    const string::Str* header(string::StrView name) const;

    const string::Str& body() const noexcept { return body_; }
    void setBody(string::Str body) noexcept { body_ = std::move(body); }

    /// The wire form; throws InvalidResponse when a header name or value holds
    /// CR or LF.
    string::Str __toString() const;
    /// The wire form with the sensitive header values filtered, for records.
    string::Str logText() const;

private:
    string::Str text(bool filtered) const;

    Scheme scheme_;
    int code_;
    std::vector<std::pair<string::Str, string::Str>> headers_;
    string::Str body_;
};

} // namespace quarn::net::http
