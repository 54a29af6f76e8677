#pragma once
// The override lookup of one field: command line, environment, then the registered
// sources; the first text that converts to T gives the value. A text that does not
// convert is skipped with a Debug record (which does not quote a secret field's
// value, conf/convertValue.h). Never throws.
//
// So that such a text is not passed over unnoticed, the program checks every
// command-line and environment text once at its start (`check`, through
// checkAllOverrides in Override.h) and refuses to start on one that does not read.

#include "quarnLib/conf/FieldBase.h"
#include "quarnLib/conf/convertValue.h"
#include "quarnLib/conf/override/Override.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/string/fromString.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <source_location>

namespace quarn::conf::override {

namespace internal {
/// One lookup per value type at a time on a thread: a macro in an override text
/// that reads a field of the same type sees no override (and cannot recurse).
template <class T>
inline thread_local int nesting = 0;

template <class T>
std::optional<T> tryOne(const Override& source, const FieldBase& field, string::StrView failureText,
                        bool nameSource) noexcept {
    try {
        if (auto text = source.value(field))
            return convertValue(field, [&] { return fromStringChecked<T>(*text).value(); });
    } catch (const std::exception& e) {
        if (nameSource)
            QUARN_LOG(log::Level::Debug, failureText, source.name(), e);
        else
            QUARN_LOG(log::Level::Debug, failureText, field.path(), e);
    }
    return std::nullopt;
}
template <class T>
void checkOne(const Override& source, const FieldBase& field) {
    std::optional<string::Str> text;
    try {
        text = source.value(field);
        if (text) static_cast<void>(convertValue(field, [&] { return fromStringChecked<T>(*text).value(); }));
    } catch (const std::exception& e) {
        throw refusedOverride(source, field, text, e);
    }
}
} // namespace internal

/// Converts the command-line and the environment text of `field`, where given,
/// to T as a read of the field does. A text that does not convert (or cannot be
/// had) throws InvalidParam "The <source> value '<text>' of <key path> does not
/// read: <reason>" (a secret field's value left out).
template <class T>
void check(const FieldBase& field) {
    internal::checkOne<T>(ArgVar::instance(), field);
    internal::checkOne<T>(EnvVar::instance(), field);
}

template <class T>
std::optional<T> get(const FieldBase& field) noexcept {
    struct Nesting {
        Nesting() { ++internal::nesting<T>; }
        ~Nesting() { --internal::nesting<T>; }
    } nesting;
    if (internal::nesting<T> > 1) return std::nullopt;

    if (auto v = internal::tryOne<T>(ArgVar::instance(), field, "Failed to override field from commandline", false))
        return v;
    if (auto v = internal::tryOne<T>(EnvVar::instance(), field, "Failed to override field from env", false))
        return v;
    for (const auto& source : overrides()) {
        if (auto v = internal::tryOne<T>(*source, field, "Failed to override field from", true)) return v;
    }
    return std::nullopt;
}

} // namespace quarn::conf::override
