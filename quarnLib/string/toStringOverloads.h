/*
 * Declares the overload set through which values become text, with a few one-line rules defined in
 * place. Constrained templates match their types exactly, so that a bool, a char and an integer do
 * not slide into each other's rule by implicit conversion. Integers of every width are widened to
 * one of two 64-bit writers, and floating-point types share floatText.
 */
#pragma once
// Text rules of standard and library types that have no hook of their own.
// Each is a free __toString taking the value and a quarn::DisambigTag, so that
// argument-dependent lookup finds them next to the hooks of other namespaces.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/string/DisambigTag.h"
#include "quarnLib/string/Str.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace quarn {

// std::integral also accepts bool and the character types, which are taken out here. signed char
// and unsigned char stay in, so where std::uint8_t is unsigned char, a value of 65 gives "65" and
// not "A".
template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t> &&
                  !std::same_as<T, wchar_t>;

// Texts.
string::Str __toString(const char* s, DisambigTag);
string::Str __toString(const string::Str& s, DisambigTag);
string::Str __toString(const std::string& s, DisambigTag);
string::Str __toString(std::string_view s, DisambigTag);
string::Str __toString(const string::WStr& s, DisambigTag);
// T must be deduced as char itself; with a plain char parameter an int argument could be converted
// and lose its upper bits.
template <std::same_as<char> T>
string::Str __toString(const T& c, DisambigTag) { return string::Str(1, c); }

// Numbers.
template <std::same_as<bool> T>
string::Str __toString(const T& b, DisambigTag) { return string::Str(b ? "1" : "0"); }
// Two overloads suffice because each standard integer type up to 64 bits fits one of them without
// loss.
string::Str integerText(std::int64_t v);
string::Str integerText(std::uint64_t v);
template <Integer T>
string::Str __toString(const T& v, DisambigTag) {
    // The signedness of T picks the writer: an int of -1 is sign-extended and stays -1, while an
    // unsigned 64-bit value above 2^63 - 1 keeps its magnitude.
    if constexpr (std::is_signed_v<T>) return integerText(static_cast<std::int64_t>(v));
    else return integerText(static_cast<std::uint64_t>(v));
}
// Reads the atomic once, so the text shows a single value even while other threads write to it.
template <Integer T>
string::Str __toString(const std::atomic<T>& v, DisambigTag t) { return __toString(v.load(), t); }
// The body is in the .cpp file, instantiated for float, double and long double; T is deduced, so
// each caller links to one of these.
template <std::floating_point T>
string::Str floatText(T v);
template <std::floating_point T>
string::Str __toString(const T& v, DisambigTag) { return floatText(v); }

// Time.
string::Str __toString(std::chrono::nanoseconds d, DisambigTag);
string::Str __toString(std::chrono::steady_clock::time_point t, DisambigTag);
string::Str __toString(std::chrono::system_clock::time_point t, DisambigTag);

// Standard library.
string::Str __toString(const std::thread::id& id, DisambigTag);
string::Str __toString(const std::exception& e, DisambigTag);
string::Str __toString(const std::exception_ptr& e, DisambigTag);
string::Str __toString(const std::error_code& ec, DisambigTag);
string::Str __toString(const std::source_location& loc, DisambigTag);
string::Str __toString(const std::filesystem::path& p, DisambigTag);

// JSON values and named fields.
template <class J>
    requires std::same_as<J, nlohmann::json>
string::Str __toString(const J& j, DisambigTag);
// The mapped type is constrained in the same way, so maps with other value types do not match this
// overload.
template <class J>
    requires std::same_as<J, nlohmann::json>
string::Str __toString(const std::map<string::Str, J>& fields, DisambigTag);

// Containers and wrappers; defined in string/toString.h, after the machinery they use.
template <class T, class A>
string::Str __toString(const std::vector<T, A>& v, DisambigTag);
template <class A, class B>
string::Str __toString(const std::pair<A, B>& p, DisambigTag);
template <class T>
string::Str __toString(const std::optional<T>& o, DisambigTag);
template <class T>
string::Str __toString(const std::shared_ptr<T>& p, DisambigTag);
template <class T>
string::Str __toString(const std::reference_wrapper<T>& r, DisambigTag);
template <class T>
string::Str __toString(const ErrorOr<T>& r, DisambigTag);

} // namespace quarn
