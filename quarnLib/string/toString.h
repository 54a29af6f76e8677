#pragma once
// Values to text.
//
//   internal::convertToString(v)   the exact text of one value, or the error that prevented it
//   toStringChecked(a, b, ...)     the texts concatenated; the last failing piece's error
//   toString(a, b, ...)            the same; a failing piece is fatal
//   toStringDelimiter<D>(...)      with D between the pieces (checked and fatal forms)
//
// A type takes part through one hook: a member `Str __toString() const`, a free
// `Str __toString(const T&, quarn::DisambigTag)`, or a free `Str __toString(const T&)`
// in its own namespace; enumerations without a hook are written through their
// name table (string/enumNames.h). Hooks may throw; conversions never do.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/error/fatality.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/string/DisambigTag.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/string/enumNames.h"
#include "quarnLib/string/toStringOverloads.h"
#include "quarnLib/util/typeName.h"

#include <fmt/compile.h>

#include <locale>
#include <optional>
#include <source_location>
#include <sstream>
#include <type_traits>

namespace quarn {

namespace internal {

template <class T>
concept HasMemberToString = requires(const T& v) {
    { v.__toString() } -> std::convertible_to<string::Str>;
};
template <class T>
concept HasTaggedToString = requires(const T& v) {
    { __toString(v, DisambigTag{}) } -> std::convertible_to<string::Str>;
};
template <class T>
concept HasFreeToString = requires(const T& v) {
    { __toString(v) } -> std::convertible_to<string::Str>;
};
template <class T>
concept CompiledFormat = fmt::detail::is_compiled_string<T>::value;

template <class T>
concept Renderable = HasMemberToString<T> || HasTaggedToString<T> || HasFreeToString<T> ||
                     string::NamedEnum<T> || CompiledFormat<T>;

template <class T>
string::Str textOf(const T& v) {
    if constexpr (HasMemberToString<T>) return string::Str(v.__toString());
    else if constexpr (HasTaggedToString<T>) return string::Str(__toString(v, DisambigTag{}));
    else if constexpr (HasFreeToString<T>) return string::Str(__toString(v));
    else if constexpr (string::NamedEnum<T>) return string::Str(string::enumName(v));
    else if constexpr (CompiledFormat<T>) {
        const auto text = static_cast<fmt::string_view>(T()); // the conversion is explicit
        return string::Str(text.data(), text.size());
    } else static_assert(Renderable<T>, "no text rule for this type");
}

/// The exact text of one value; never throws.
template <class T>
ErrorOr<string::Str> convertToString(const T& v) noexcept {
    return guarded([&]() -> ErrorOr<string::Str> {
        return textOf(v);
    });
}

[[noreturn]] void renderFailure(const Error& e, const std::source_location& location) noexcept;

template <char Delim, bool UseDelim, class... Args>
ErrorOr<string::Str> concatChecked(const Args&... args) noexcept {
    return guarded([&]() -> ErrorOr<string::Str> {
        string::Str out;
        Error held;
        [[maybe_unused]] auto one = [&](const auto& a) {
            if constexpr (UseDelim) {
                if (!out.empty()) out += Delim;
            }
            ErrorOr<string::Str> piece = convertToString(a);
            if (piece.hasValue()) out += *piece;
            else held = std::move(piece).error();
        };
        (one(args), ...);
        if (held.failed()) return held;
        return out;
    });
}

} // namespace internal

template <class... Args>
ErrorOr<string::Str> toStringChecked(const Args&... args) noexcept {
    return internal::concatChecked<' ', false>(args...);
}

template <char Delim, class... Args>
ErrorOr<string::Str> toStringDelimiterChecked(const Args&... args) noexcept {
    return internal::concatChecked<Delim, true>(args...);
}

template <class... Args>
string::Str toString(const Args&... args) noexcept {
    auto r = toStringChecked(args...);
    if (!r.hasValue()) internal::renderFailure(r.error(), std::source_location::current());
    return std::move(r).value();
}

template <char Delim, class... Args>
string::Str toStringDelimiter(const Args&... args) noexcept {
    auto r = toStringDelimiterChecked<Delim>(args...);
    if (!r.hasValue()) internal::renderFailure(r.error(), std::source_location::current());
    return std::move(r).value();
}

/// Renders through an output string stream (classic locale, fail and bad states
/// throwing): the manipulators are applied in order, then the value is inserted.
/// Usage: toStringIOStreamChecked(std::setfill('0'), std::setw(4), std::hex, 26).
template <class... Args>
ErrorOr<string::Str> toStringIOStreamChecked(const Args&... args) noexcept {
    return guarded([&]() -> ErrorOr<string::Str> {
        std::ostringstream os;
        os.imbue(std::locale::classic());
        os.exceptions(std::ios::failbit | std::ios::badbit);
        (os << ... << args);
        return string::Str(std::move(os).str());
    });
}

// Containers and wrappers.

template <class T, class A>
string::Str __toString(const std::vector<T, A>& v, DisambigTag) {
    string::Str out = "{ ";
    for (const auto& e : v) {
        if (out != "{ ") out += ", ";
        out += toStringChecked(e).value();
    }
    out += " }";
    return out;
}

template <class A, class B>
string::Str __toString(const std::pair<A, B>& p, DisambigTag) {
    return string::Str("(" + toStringChecked(p.first).value() + ", " + toStringChecked(p.second).value() + ")");
}

template <class T>
string::Str __toString(const std::optional<T>& o, DisambigTag) {
    if (!o) return string::Str("NullOpt:" + util::typeName<T, false>());
    return toStringChecked(*o).value();
}

template <class T>
string::Str __toString(const std::shared_ptr<T>& p, DisambigTag) {
    if (!p) return string::Str("NullPtr:" + util::typeName<T, false>());
    return toStringChecked(*p).value();
}

template <class T>
string::Str __toString(const std::reference_wrapper<T>& r, DisambigTag) {
    return toStringChecked(r.get()).value();
}

template <class T>
string::Str __toString(const ErrorOr<T>& r, DisambigTag) {
    return toStringChecked(r.value()).value();
}

} // namespace quarn
