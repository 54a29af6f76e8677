#pragma once
// Values to JSON.
//
//   json::convertToJson(v)            the JSON form of v, or the Error that prevented it
//   json::convertToJson(v, extra...)  the same through v's member __toJson(extra...)
//
// The form of a type is chosen in this order:
//   1. a member `nlohmann::json __toJson(extra...) const` accepting the given arguments;
//   2. a JSON value: a copy of it;
//   3. a record that lists its named members with a static member function
//        static constexpr auto __jsonMembers() { return std::tuple{std::pair{"a", &R::a}, ...}; }
//      an object with one member per listed field, each in its own form;
//   4. a free `nlohmann::json __toJson(const T&, quarn::DisambigTag)` found by
//      argument-dependent lookup (the library's rules below live in namespace quarn);
//   5. booleans and integers keep their JSON kinds (true/false, signed, unsigned);
//   6. any other type with a text form (string/toString.h) becomes a JSON string of
//      that exact text: texts, sizes (the byte count), paths, errors, exceptions,
//      enumerations by name. Floating-point numbers are written as text as well.
// Hooks may throw; convertToJson never does. A nested failure reaches the caller as
// the innermost Error, unchanged.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/string/DisambigTag.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/string/toStringOverloads.h"
#include "quarnLib/time/Duration.h"

#include <nlohmann/json.hpp>

#include <concepts>
#include <functional>
#include <map>
#include <optional>
#include <source_location>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace quarn {

// The library's per-type rules; each throws the Error of a value that has no JSON form.

/// The exact duration text (time::exactText), which reads back to the same span;
/// standard durations convert to time::Duration and take the same form.
nlohmann::json __toJson(const time::Duration& d, DisambigTag);

/// An object with one member per entry (an empty map gives an empty object).
template <class J>
    requires std::same_as<J, nlohmann::json>
nlohmann::json __toJson(const std::map<string::Str, J>& m, DisambigTag);

/// An array of the elements' forms, in order (an empty vector gives an empty array).
template <class T, class A>
nlohmann::json __toJson(const std::vector<T, A>& v, DisambigTag);

/// Null when empty, else the held value's form.
template <class T>
nlohmann::json __toJson(const std::optional<T>& o, DisambigTag);

/// The referenced value's form.
template <class T>
nlohmann::json __toJson(const std::reference_wrapper<T>& r, DisambigTag);

/// The held value's form; a held Error is the conversion's failure.
template <class T>
nlohmann::json __toJson(const ErrorOr<T>& r, DisambigTag);

namespace json {

namespace internal {

template <class T, class... Args>
concept HasMemberToJson = requires(const T& v, Args&&... args) {
    { v.__toJson(std::forward<Args>(args)...) } -> std::convertible_to<nlohmann::json>;
};
template <class T>
concept HasJsonMembers = requires { T::__jsonMembers(); };
template <class T>
concept HasTaggedToJson = requires(const T& v) {
    { __toJson(v, DisambigTag{}) } -> std::convertible_to<nlohmann::json>;
};

template <class T>
nlohmann::json plainJsonOf(const T& v);

} // namespace internal

/// The JSON form of `value` (see the order above); never throws.
template <class T, class... Args>
ErrorOr<nlohmann::json> convertToJson(const T& value, Args&&... args) noexcept {
    return guarded([&]() -> ErrorOr<nlohmann::json> {
        if constexpr (internal::HasMemberToJson<T, Args...>) {
            return nlohmann::json(value.__toJson(std::forward<Args>(args)...));
        } else {
            static_assert(sizeof...(Args) == 0, "extra arguments are passed to a member __toJson only");
            return internal::plainJsonOf(value);
        }
    });
}

namespace internal {

template <class T>
nlohmann::json plainJsonOf(const T& v) {
    if constexpr (std::same_as<T, nlohmann::json>) {
        return v;
    } else if constexpr (HasJsonMembers<T>) {
        nlohmann::json out; // null until the first member makes it an object
        std::apply([&](const auto&... member) { ((out[member.first] = convertToJson(v.*member.second).value()), ...); },
                   T::__jsonMembers());
        return out;
    } else if constexpr (HasTaggedToJson<T>) {
        return __toJson(v, DisambigTag{});
    } else if constexpr (std::same_as<T, bool>) {
        return nlohmann::json(v);
    } else if constexpr (Integer<T>) {
        if constexpr (std::is_signed_v<T>) return nlohmann::json(static_cast<std::int64_t>(v));
        else return nlohmann::json(static_cast<std::uint64_t>(v));
    } else if constexpr (quarn::internal::Renderable<T>) {
        string::Str text = toStringChecked(v).value();
        return nlohmann::json(static_cast<std::string&&>(text));
    } else {
        static_assert(quarn::internal::Renderable<T>, "no JSON form for this type");
    }
}

} // namespace internal

} // namespace json

template <class J>
    requires std::same_as<J, nlohmann::json>
nlohmann::json __toJson(const std::map<string::Str, J>& m, DisambigTag) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, value] : m) out[static_cast<const std::string&>(key)] = value;
    return out;
}

template <class T, class A>
nlohmann::json __toJson(const std::vector<T, A>& v, DisambigTag) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(json::convertToJson(e).value());
    return out;
}

template <class T>
nlohmann::json __toJson(const std::optional<T>& o, DisambigTag) {
    if (!o) return nlohmann::json();
    return json::convertToJson(*o).value();
}

template <class T>
nlohmann::json __toJson(const std::reference_wrapper<T>& r, DisambigTag) {
    return json::convertToJson(r.get()).value();
}

template <class T>
nlohmann::json __toJson(const ErrorOr<T>& r, DisambigTag) {
    return json::convertToJson(r.value()).value();
}

} // namespace quarn
