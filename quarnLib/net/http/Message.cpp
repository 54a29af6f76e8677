/*
 * Stores HTTP messages and turns them into text, for the wire and for logs. A request keeps one
 * value per lower-cased name in a map, while a response keeps a list that preserves spelling,
 * order and repeats; so request lookups fold the name first and response lookups compare entry by
 * entry. Header lines of both go through appendHeaderLine, whose flag decides on masking: requests
 * always mask, responses only in logText.
 */
#include "quarnLib/net/http/Message.h"

#include "quarnLib/error/Error.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/utils.h"

#include <fmt/format.h>

namespace quarn::net::http {

namespace {

// Masking needs both the flag and a sensitive name; the wire form passes false so that the peer
// gets the real value.
void appendHeaderLine(string::Str& out, string::StrView name, string::StrView value, bool filtered) {
    out += name;
    out += ": ";
    out += (filtered && isSensitiveHeader(name)) ? string::StrView("[FILTERED]") : value;
    out += "\r\n";
}

string::Str requestHead(const Request& request) {
    string::Str out = fmt::format("{} {} {}/1.1\r\n", string::enumName(request.method()),
                                  request.uri().requestPath().std(),
                                  string::asciiUpper(string::enumName(request.uri().scheme())).std());
    for (const auto& [name, value] : request.headers()) appendHeaderLine(out, name, value, true);
    return out;
}

} // namespace

bool isSensitiveHeader(string::StrView name) noexcept {
    return string::equalsNoCase(name, "authorization") || string::equalsNoCase(name, "proxy-authorization") ||
           string::equalsNoCase(name, "cookie") || string::equalsNoCase(name, "set-cookie") ||
           string::startsWith(name, "x-amz-", false);
}

string::Str reasonPhrase(int code) {
    switch (code) {
    case 100: return string::Str("Continue");
    case 200: return string::Str("OK");
    case 202: return string::Str("Accepted");
    case 405: return string::Str("Method not allowed");
    case -1: return string::Str("Request not made");
    default: return string::Str(std::to_string(code));
    }
}

void Request::setHeader(string::StrView name, string::StrView value) {
    headers_[string::asciiLower(name)] = string::Str(value);
}

bool Request::hasHeader(string::StrView name) const { return header(name) != nullptr; }

// The pointer leads into the map: it holds until this header is removed or the request goes, and
// setHeader on the same name changes the text it points to.
const string::Str* Request::header(string::StrView name) const {
    const auto found = headers_.find(string::asciiLower(name));
    return found == headers_.end() ? nullptr : &found->second;
}

void Request::removeHeader(string::StrView name) { headers_.erase(string::asciiLower(name)); }

string::Str Request::__render() const { return requestHead(*this); }

string::Str Request::__toString() const {
    string::Str out = requestHead(*this);
    out += "\r\n";
    out += body_;
    return out;
}

// Replaces only the first match, which keeps its place and spelling; further lines of that name
// made by addHeader stay.
void Response::setHeader(string::StrView name, string::StrView value) {
    for (auto& header : headers_) {
        if (string::equalsNoCase(header.first, name)) {
            header.second = string::Str(value);
            return;
        }
    }
    addHeader(name, value);
}

void Response::addHeader(string::StrView name, string::StrView value) {
    headers_.emplace_back(string::Str(name), string::Str(value));
}

// The pointer leads into a vector, so adding a header may invalidate it.
const string::Str* Response::header(string::StrView name) const {
    for (const auto& header : headers_)
        if (string::equalsNoCase(header.first, name)) return &header.second;
    return nullptr;
}

// Writes just the headers that were set and derives none, not even a content length, so a reader
// learns where the body ends from a header the caller set or from the connection closing.
string::Str Response::text(bool filtered) const {
    string::Str out = fmt::format("{}/1.1 {} {}\r\n", string::asciiUpper(string::enumName(scheme_)).std(), code_,
                                  reasonPhrase(code_).std());
    for (const auto& [name, value] : headers_) appendHeaderLine(out, name, value, filtered);
    out += "\r\n";
    out += body_;
    return out;
}

// Checks before it renders, so a refused response leaves no partial text.
string::Str Response::__toString() const {
    // A line break inside a header would let its value write further header lines.
    for (const auto& [name, value] : headers_)
        if (name.find_first_of("\r\n") != string::Str::npos || value.find_first_of("\r\n") != string::Str::npos)
            throw makeError(error::Code::InvalidResponse, toMessage("A response header holds a line break:", name));
    return text(false);
}

string::Str Response::logText() const { return text(true); }

} // namespace quarn::net::http
