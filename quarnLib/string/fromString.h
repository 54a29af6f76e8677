#pragma once
// Text to values.
//
//   string::convertFromString(out, text)  parses through the type's hook; never throws
//   fromStringChecked<T>(text)            the value, or the Error as a value
//   fromString<T>(text)                   the value; a failure is fatal
//
// A type takes part through one hook: a free `__fromString(text, T&)` in its own
// namespace, a library overload `quarn::__fromString(text, T&, DisambigTag)`, or a
// static member `T::__fromString(text, T&)`. Hooks throw on failure.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/error/fatality.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/string/DisambigTag.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/string/fromStringOverloads.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/util/typeName.h"

#include <source_location>
#include <type_traits>

namespace quarn {

namespace string {

namespace internal {
template <class T, class Src>
concept HasTaggedFromString = requires(const Src& s, T& out) { __fromString(s, out, DisambigTag{}); };
template <class T, class Src>
concept HasFreeFromString = requires(const Src& s, T& out) { __fromString(s, out); };
template <class T, class Src>
concept HasMemberFromString = requires(const Src& s, T& out) { T::__fromString(s, out); };
} // namespace internal

/// Parses `text` into `out` through the hook of T. Success is an Error with code 0;
/// whatever the hook throws comes back as the result. `out` is only meaningful on
/// success. A null C string is refused (it names no text at all).
template <class T, class Src>
Error convertFromString(T& out, const Src& text) noexcept {
    return guarded([&]() -> Error {
        if constexpr (std::is_pointer_v<Src>) {
            if (text == nullptr)
                return makeError(error::Code::FromString,
                                 toMessage("Failed to parse type", util::typeName<T, false>(), "from a null pointer"));
        }
        if constexpr (internal::HasTaggedFromString<T, Src>) __fromString(text, out, DisambigTag{});
        else if constexpr (internal::HasFreeFromString<T, Src>) __fromString(text, out);
        else if constexpr (internal::HasMemberFromString<T, Src>) T::__fromString(text, out);
        else static_assert(internal::HasMemberFromString<T, Src>, "no parse rule for this type");
        return Error(std::source_location::current());
    });
}

} // namespace string

/// A value-initialised T parsed from `text`, or the Error of the parse.
template <class T, class Src>
ErrorOr<T> fromStringChecked(const Src& text) {
    T out{};
    Error e = string::convertFromString(out, text);
    if (e.failed()) return e;
    return ErrorOr<T>(std::move(out));
}

/// T parsed from `text`; a failure is fatal ("Failed to parse type <T> from <text> <error>").
template <class T, class Src>
T fromString(const Src& text) noexcept {
    T out{};
    const Error e = string::convertFromString(out, text);
    if (e.failed())
        error::fatality(toMessage("Failed to parse type", util::typeName<T, false>(), "from", text, e),
                      std::source_location::current());
    return out;
}

} // namespace quarn
