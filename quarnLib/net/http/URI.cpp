/*
 * Splits URI text into its parts and joins them back. Reading cuts from the front: the scheme up
 * to "://", then the authority up to the first "/" or "?", whose tail may give a port; the rest is
 * path and query. Writing leaves out a default port, so reading sets the scheme first and lets a
 * written port override the default it brings.
 */
#include "quarnLib/net/http/URI.h"

#include "quarnLib/net/urlEncoding.h"
#include "quarnLib/string/utils.h"

#include <nlohmann/json.hpp>

#include <charconv>

namespace quarn::net::http {

std::uint16_t defaultPort(Scheme scheme) noexcept { return scheme == Scheme::Https ? 443 : 80; }

string::Str URI::requestPath() const { return path_.empty() ? string::Str("/") : path_; }

std::vector<string::Str> URI::pathSegments() const {
    std::vector<string::Str> segments;
    string::StrView rest(path_);
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        // Without a further slash the segment is the whole rest. Cutting comes before decoding, so
        // a decoded slash cannot split a segment: "/a//b%2Fc/" gives {"a", "b/c"}.
        const auto segment = rest.substr(0, slash);
        if (!segment.empty()) segments.push_back(urlDecode(segment));
        if (slash == string::StrView::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return segments;
}

void URI::setScheme(Scheme scheme) noexcept {
    // Must run before scheme_ changes, as it compares with the old scheme. From http to https port
    // 80 becomes 443 and 8080 stays; an 80 set by hand moves too.
    if (port_ == defaultPort(scheme_)) port_ = defaultPort(scheme);
    scheme_ = scheme;
}

void URI::setPath(string::StrView path) {
    path_.clear();
    if (!path.empty() && path.front() != '/') path_ = "/";
    path_ += path;
}

string::Str URI::text(bool withQuery) const {
    if (authority_.empty()) return {};
    string::Str out(string::enumName(scheme_));
    out += "://";
    out += authority_;
    if (port_ != defaultPort(scheme_)) {
        out += ':';
        out += std::to_string(port_);
    }
    out += path_;
    if (withQuery && !query_.empty()) {
        out += '?';
        out += query_;
    }
    return out;
}

nlohmann::json URI::__toJson() const { return nlohmann::json(text(true).std()); }

void URI::__fromString(string::StrView text, URI& out) {
    out = URI();
    if (text.empty()) return;
    if (const auto colon = text.find("://"); colon != string::StrView::npos) {
        Scheme scheme = Scheme::Http;
        http::__fromString(text.substr(0, colon), scheme);
        out.setScheme(scheme);
        text.remove_prefix(colon + 3);
    }
    const auto authorityEnd = text.find_first_of("/?");
    auto authority = text.substr(0, authorityEnd);
    text.remove_prefix(authority.size());
    // A port is the digits after the last colon of the authority (outside an
    // IPv6 literal's brackets); anything else stays part of the authority.
    if (const auto colon = authority.rfind(':');
        colon != string::StrView::npos && authority.find(']', colon) == string::StrView::npos) {
        const auto digits = authority.substr(colon + 1);
        unsigned port = 0;
        // from_chars stops at the first non-digit, hence the test of `end`: "h:8443" gives "h" and
        // 8443, while "h:80x" and "h:99999" stay whole as the authority and keep the scheme's
        // port.
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && port <= 65535) {
            out.port_ = static_cast<std::uint16_t>(port);
            authority = authority.substr(0, colon);
        }
    }
    out.authority_ = string::Str(authority);
    const auto queryStart = text.find('?');
    out.path_ = string::Str(text.substr(0, queryStart));
    if (queryStart != string::StrView::npos) out.query_ = string::Str(text.substr(queryStart + 1));
}

} // namespace quarn::net::http
