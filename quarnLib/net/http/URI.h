#pragma once
// quarn::net::http::URI: the URI value of the library's HTTP requests, usable as
// the value type of a configuration field.
//
//   auto uri = fromString<http::URI>("https://example.org:8443/a%2Fb?x=1+2");
//   uri.scheme();        Scheme::Https
//   uri.authority();     "example.org"
//   uri.port();          8443
//   uri.path();          "/a%2Fb"       as written: escapes are never decoded into structure
//   uri.pathSegments();  {"a/b"}        each segment decoded
//   toString(uri);       "https://example.org:8443/a%2Fb?x=1+2"   (the text read)
//
// The parts are kept exactly as the text gave them, so that "%2F", "%3F", "%23"
// and "+" keep their meaning and the text form reads back to the same URI.
//
// Text forms: the text form (and the JSON string) hold the query string, the
// render form (a message piece) does not. A URI whose authority is empty has the
// empty text, and the empty text reads as the default URI (scheme http, empty
// authority, port 80, no path, no query). Reading never fails.

#include "quarnLib/json/readsAsText.h"
#include "quarnLib/net/http/Method.h"
#include "quarnLib/string/Str.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <vector>

namespace quarn::net::http {

class URI {
public:
    URI() = default;

    Scheme scheme() const noexcept { return scheme_; }
    /// The host (with any user part) as written, without the port.
    const string::Str& authority() const noexcept { return authority_; }
    std::uint16_t port() const noexcept { return port_; }
    /// The path as written ("" or beginning with "/"), still percent-encoded.
    const string::Str& path() const noexcept { return path_; }
    /// The query string as written, without the "?", still percent-encoded.
    const string::Str& query() const noexcept { return query_; }

    /// The path for a request line: the path, or "/" when it is empty.
    string::Str requestPath() const;
    /// The non-empty segments of the path, each percent-decoded.
    std::vector<string::Str> pathSegments() const;

    /// The scheme; a port that was the old scheme's default follows the new one.
    void setScheme(Scheme scheme) noexcept;
    void setAuthority(string::StrView authority) { authority_ = string::Str(authority); }
    void setPort(std::uint16_t port) noexcept { port_ = port; }
    /// The path, percent-encoded as it goes on the wire.
    void setPath(string::StrView path);
    /// The query string without "?", percent-encoded as it goes on the wire.
    void setQuery(string::StrView query) { query_ = string::Str(query); }

    /// scheme "://" authority [":" port, unless the scheme's default] path
    /// ["?" query when `withQuery` holds]; "" when the authority is empty.
    string::Str text(bool withQuery) const;

    string::Str __toString() const { return text(true); }
    string::Str __render() const { return text(false); }
    nlohmann::json __toJson() const;
    /// Splits `text` into its parts; never throws for any text.
    static void __fromString(string::StrView text, URI& out);

    bool operator==(const URI&) const = default;

private:
    Scheme scheme_ = Scheme::Http;
    string::Str authority_;
    std::uint16_t port_ = 80;
    string::Str path_;
    string::Str query_;
};

/// The port a scheme uses when none is written: 80 or 443.
std::uint16_t defaultPort(Scheme scheme) noexcept;

} // namespace quarn::net::http

template <>
inline constexpr bool quarn::json::readsAsText<quarn::net::http::URI> = true;
