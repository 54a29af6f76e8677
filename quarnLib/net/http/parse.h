#pragma once
// Parsing the text of one HTTP/1.1 request.
//
//   auto request = http::parseRequest("GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n");
//   request->method();         Method::Get
//   toString(request->uri());  "http://h//a?x=1"  (scheme, "://", host, "/", the target as written)
//
// The text is the request line, CR LF, the header lines (each ended by CR LF),
// an empty line and the body. Only CR LF ends a line; a bare LF does not. The
// request line is three pieces split at single blanks: the method (any letter
// case), the target (kept as written, never decoded) and the protocol word,
// whose part before "/" gives the scheme ("http" in any case gives http, any
// other word https; the version is not looked at). Header names are lower-cased
// (nothing else of them changes); values are trimmed of blanks, TABs, CR and LF.
// The body is everything after the empty line, byte for byte.
//
// Failures are thrown as quarn::Error, code HttpParse unless noted:
//   "Invalid http request" + line        the request line is not three pieces
//   "Invalid http method" + text         FromString: none of GET POST DELETE PUT HEAD PATCH
//   "No lines detected in http request"  nothing after the request line
//   "Duplicate key in header" + name     a name twice (letter case aside)
//   "Headers missing host" + line        no Host header
//   "Invalid host in header" + value     a Host holding "/", "?", "#" or "@"
// With the HttpParse topic on, a parsed request is recorded ("Parsed \nRequest:\n"
// and its render form, sensitive header values filtered).

#include "quarnLib/net/http/Message.h"
#include "quarnLib/string/Str.h"

#include <memory>
#include <tuple>

namespace quarn::net::http {

/// The request in `text`; throws quarn::Error.
std::shared_ptr<Request> parseRequest(string::StrView text);

namespace internal {

/// The method, the target as written and the scheme of a request line; throws.
std::tuple<Method, string::Str, Scheme> parseRequestMethodPathScheme(string::StrView line);

/// The header map of the header lines (CR LF between them); throws.
Headers parseHeaders(string::StrView text);

} // namespace internal

} // namespace quarn::net::http
