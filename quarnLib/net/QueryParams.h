#pragma once
// quarn::net::QueryParams: key and value texts written as a query string.
//
//   QueryParams p;
//   p.set("os", "Windows");
//   p.set("fqdn", "abc");
//   toString(p)                       "fqdn=abc&os=Windows"
//
// Keys are unique and kept in ascending byte order, whatever order they were set
// in. The plain form writes keys and values as they are: a value holding "&" or
// "=" is not escaped, so callers that need escapes encode the values themselves
// (net/urlEncoding.h). Texts are byte strings; nothing here fails.

#include "quarnLib/string/Str.h"
#include "quarnLib/string/format.h"

#include <initializer_list>
#include <map>
#include <utility>

namespace quarn::net {

/// Key texts to value texts, in ascending byte order of the keys.
using QueryMap = std::map<string::Str, string::Str>;

/// The plain query text: "key=value" for each pair in key order, joined by "&",
/// nothing encoded. An empty map gives an empty text.
string::Str packQueryString(const QueryMap& params);

/// Reads a query text back into pairs. The text is split at "&" (empty pieces
/// are skipped), then each piece at its first "=": the key is what stands before
/// it (the whole piece when there is none), the value what follows (empty when
/// there is none). A later key replaces an earlier one.
///
/// With `decode`, key and value are each decoded by urlDecode after the split,
/// so an encoded "&" ("%26") or "=" ("%3D") stays inside its key or value; the
/// text ends at its first NUL byte, as for urlDecode.
QueryMap unpackQueryString(string::StrView text, bool decode);

class QueryParams {
public:
    QueryParams() = default;
    explicit QueryParams(QueryMap params) : params_(std::move(params)) {}
    /// Later pairs replace earlier ones with the same key.
    QueryParams(std::initializer_list<QueryMap::value_type> pairs);

    /// Sets the value of `key`, replacing the one it had.
    void set(string::Str key, string::Str value);

    const QueryMap& params() const noexcept { return params_; }
    QueryMap& params() noexcept { return params_; }

    bool operator==(const QueryParams&) const = default;

    /// packQueryString of the pairs.
    string::Str __toString() const;
    /// Replaces the pairs of `out` with unpackQueryString(text, true).
    static void __fromString(string::StrView text, QueryParams& out);

private:
    QueryMap params_;
};

} // namespace quarn::net

// Formatted as its plain query text: format("heartbeat|{}|~~", params).
template <>
struct fmt::formatter<quarn::net::QueryParams> : quarn::string::internal::CheckedTextFormatter<quarn::net::QueryParams> {};
