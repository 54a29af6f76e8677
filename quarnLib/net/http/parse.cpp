/*
 * Turns the text of one request into a Request object. parseRequest cuts the text at the first CR
 * LF and at the first empty line after it, has the request line and the headers parsed separately,
 * joins scheme, host and target into a URI text and gives the parts to Factory::makeRequest. The
 * cut pieces are views, so the caller's text must stay alive during the call.
 */
#include "quarnLib/net/http/parse.h"

#include "quarnLib/error/Error.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/net/http/Factory.h"
#include "quarnLib/string/fromString.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/utils.h"

#include <vector>

namespace quarn::net::http {

namespace {

// The pieces of `text` between the separators; empty pieces count.
std::vector<string::StrView> splitEvery(string::StrView text, string::StrView separator) {
    std::vector<string::StrView> pieces;
    while (true) {
        // The last piece is found with npos, for which substr takes the whole rest, so at least
        // one piece comes back: "" gives {""}, and "a,,b" split at "," gives {"a", "", "b"}.
        const auto at = text.find(separator);
        pieces.push_back(text.substr(0, at));
        if (at == string::StrView::npos) return pieces;
        text.remove_prefix(at + separator.size());
    }
}

} // namespace

namespace internal {

std::tuple<Method, string::Str, Scheme> parseRequestMethodPathScheme(string::StrView line) {
    const auto pieces = splitEvery(line, " ");
    // Two blanks in a row make an empty piece that counts: "GET  /a HTTP/1.1" has four pieces and
    // is refused.
    if (pieces.size() != 3) throw makeError(error::Code::HttpParse, toMessage("Invalid http request", line));
    Scheme scheme = Scheme::Http;
    if (Error failed = string::convertFromString(scheme, pieces[2].substr(0, pieces[2].find('/')))) throw failed;
    Method method = Method::Get;
    if (Error failed = string::convertFromString(method, pieces[0])) throw failed;
    return {method, string::Str(pieces[1]), scheme};
}

Headers parseHeaders(string::StrView text) {
    if (text.empty()) throw makeError(error::Code::HttpParse, string::Str("No lines detected in http request"));
    Headers headers;
    for (const auto line : splitEvery(text, "\r\n")) {
        // Only the first colon splits, so "Host: h:8080" has the value "h:8080"; a line without a
        // colon becomes a name with an empty value.
        const auto colon = line.find(':');
        const auto name = line.substr(0, colon);
        const auto value =
            colon == string::StrView::npos ? string::StrView() : string::trim(line.substr(colon + 1), " \t\n\r");
        string::Str key = string::asciiLower(name);
        // Comparing the lower-cased key makes "Host" and "HOST" collide, and lets parseRequest
        // look the host up as "host".
        if (headers.contains(key))
            throw makeError(error::Code::HttpParse, toMessage("Duplicate key in header", name));
        headers.emplace(std::move(key), string::Str(value));
    }
    return headers;
}

} // namespace internal

std::shared_ptr<Request> parseRequest(string::StrView text) {
    const auto lineEnd = text.find("\r\n");
    const auto line = text.substr(0, lineEnd);
    const auto rest = lineEnd == string::StrView::npos ? string::StrView() : text.substr(lineEnd + 2);
    const auto [method, target, scheme] = internal::parseRequestMethodPathScheme(line);
    // Without an empty line the whole rest is taken as headers and the body is empty.
    const auto headEnd = rest.find("\r\n\r\n");
    const auto head = rest.substr(0, headEnd);
    const auto body = headEnd == string::StrView::npos ? string::StrView() : rest.substr(headEnd + 4);
    const Headers headers = internal::parseHeaders(head);
    const auto host = headers.find("host");
    if (host == headers.end()) throw makeError(error::Code::HttpParse, toMessage("Headers missing host", line));
    // The host is pasted in front of the target: a "/" or "?" in it would end the
    // authority and give the path or query, an "@" or "#" a user or a fragment.
    if (host->second.find_first_of("/?#@") != string::Str::npos)
        throw makeError(error::Code::HttpParse, toMessage("Invalid host in header", host->second));
    string::Str uriText(string::enumName(scheme));
    uriText += "://";
    uriText += host->second;
    uriText += "/";
    uriText += target;
    URI uri;
    // Reading the joined text splits a port off the host: "h:8080" gives the authority "h" and
    // port 8080.
    URI::__fromString(uriText, uri);
    auto request = Factory::makeRequest(uri, method, body, headers);
    QUARN_LOG(log::Topic::HttpParse, string::Str("Parsed \nRequest:\n") + request->__render());
    return request;
}

} // namespace quarn::net::http
