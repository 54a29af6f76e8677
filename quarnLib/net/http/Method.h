#pragma once
// quarn::net::http::Method and quarn::net::http::Scheme: the request methods and
// URI schemes of the library's HTTP server and client.
//
// Text forms: "GET", "POST", "DELETE", "PUT", "HEAD", "PATCH"; "http", "https".
// A method reads back from its name in any letter case; any other text fails
// with FromString "Invalid http method" and the text. A scheme reads from any
// text: trimmed and lower-cased, "http" is Http and everything else Https.

#include "quarnLib/string/Str.h"
#include "quarnLib/string/enumNames.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace quarn::net::http {

enum class Method : int { Get = 0, Post, Delete, Put, Head, Patch };

enum class Scheme : int { Http = 0, Https };

/// Reads a method name (ASCII letters in any case); throws Error FromString.
void __fromString(string::StrView text, Method& out);
/// Reads a scheme word; never fails.
void __fromString(string::StrView text, Scheme& out);

} // namespace quarn::net::http

namespace quarn::string {

template <>
struct EnumNames<net::http::Method> {
    static constexpr std::int64_t first = 0;
    static constexpr auto names = std::to_array<std::string_view>({"GET", "POST", "DELETE", "PUT", "HEAD", "PATCH"});
};
static_assert(namesEndAt(net::http::Method::Patch));

template <>
struct EnumNames<net::http::Scheme> {
    static constexpr std::int64_t first = 0;
    static constexpr auto names = std::to_array<std::string_view>({"http", "https"});
};
static_assert(namesEndAt(net::http::Scheme::Https));

} // namespace quarn::string
