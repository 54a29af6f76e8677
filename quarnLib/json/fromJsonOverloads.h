#pragma once
// The rules that read JSON values into the library's types (see json/fromJson.h).
//
// Numbers (unsigned 16-, 32- and 64-bit integers, bool): JSON numbers, booleans and
// strings that the type's text rule reads. An integer target takes a number only
// when it is in range (a floating-point number is truncated toward zero); a
// negative number, one above the target's maximum, or NaN is refused, never wrapped.
// A bool target takes any number: zero is false.
//
// Read as text (json::readsAsText<T>): a string by its text, a boolean as "true"
// or "false", a number by its compact JSON text, each through T's text rule, so
// the number 30 and the string "30" are both thirty seconds for a Duration.
//
// A JSON value is copied whatever its kind; a vector is read element by element
// from an array. Any other kind is refused with a FromJson error:
// "Invalid fromJson conversion attempt for <type> from <compact JSON>".

#include "quarnLib/error/Error.h"
#include "quarnLib/json/readsAsText.h"
#include "quarnLib/log/parse.h"
#include "quarnLib/log/types.h"
#include "quarnLib/string/DisambigTag.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/string/fromString.h"
#include "quarnLib/time/Duration.h"
#include "quarnLib/util/Size.h"
#include "quarnLib/util/typeName.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <utility>
#include <vector>

namespace quarn {

namespace json {

template <>
inline constexpr bool readsAsText<string::Str> = true;
template <>
inline constexpr bool readsAsText<time::Duration> = true;
template <>
inline constexpr bool readsAsText<util::Size> = true;
template <>
inline constexpr bool readsAsText<log::Topic> = true;
template <>
inline constexpr bool readsAsText<log::ConsoleFormat> = true;
template <>
inline constexpr bool readsAsText<log::Level> = true;

namespace internal {
/// The text that a value of `typeName` is read from: a string's own text, "true"
/// or "false", or a number's compact JSON text. Other kinds throw the FromJson refusal.
string::Str textToRead(const nlohmann::json& j, const string::Str& typeName);
} // namespace internal

} // namespace json

void __fromJson(const nlohmann::json& j, std::uint16_t& out, DisambigTag);
void __fromJson(const nlohmann::json& j, std::uint32_t& out, DisambigTag);
void __fromJson(const nlohmann::json& j, std::uint64_t& out, DisambigTag);
void __fromJson(const nlohmann::json& j, bool& out, DisambigTag);

/// A copy of the value, whatever its kind.
void __fromJson(const nlohmann::json& j, nlohmann::json& out, DisambigTag);

/// Read through T's text rule; `out` is left as it was when the rule refuses.
template <class T>
    requires json::readsAsText<T>
void __fromJson(const nlohmann::json& j, T& out, DisambigTag) {
    const string::Str text = json::internal::textToRead(j, util::typeName<T>());
    T value{};
    const Error e = string::convertFromString(value, text);
    if (e.failed()) throw e;
    out = std::move(value);
}

/// Appends the array's elements in order; defined in json/fromJson.h. A value that
/// is not an array is refused; a failing element throws its Error and leaves the
/// elements before it appended.
template <class T, class A>
void __fromJson(const nlohmann::json& j, std::vector<T, A>& out, DisambigTag);

} // namespace quarn
