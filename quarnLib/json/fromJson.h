#pragma once
// JSON values to values.
//
//   json::convertFromJson(out, j)  reads j into out through the type's rule; never throws
//   fromJsonChecked<T>(j)          a fresh T read from j, or the Error as a value
//
// A type takes part through one hook: a free `__fromJson(const nlohmann::json&, T&,
// quarn::DisambigTag)` found by argument-dependent lookup (the library's rules are
// in json/fromJsonOverloads.h), or a static member `T::__fromJson(const
// nlohmann::json&, T&)`; or, for a type read through its text rule, a
// specialisation of json::readsAsText. Hooks throw on refusal. The reading is
// lenient: a type also accepts the JSON kinds whose text its text rule reads.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/json/fromJsonOverloads.h"
#include "quarnLib/string/DisambigTag.h"
#include "quarnLib/string/toMessage.h"

#include <nlohmann/json.hpp>

#include <source_location>
#include <utility>
#include <vector>

namespace quarn {

namespace json {

namespace internal {
template <class T>
concept HasTaggedFromJson = requires(const nlohmann::json& j, T& out) { __fromJson(j, out, DisambigTag{}); };
template <class T>
concept HasMemberFromJson = requires(const nlohmann::json& j, T& out) { T::__fromJson(j, out); };
} // namespace internal

/// Reads `j` into `out`. Success is an Error with code 0. On failure a scalar
/// target keeps its value, a vector keeps the elements read before the failing
/// one, and a record holds what its reader wrote before it failed.
template <class T>
Error convertFromJson(T& out, const nlohmann::json& j) noexcept {
    return guarded([&]() -> Error {
        if constexpr (internal::HasTaggedFromJson<T>) __fromJson(j, out, DisambigTag{});
        else if constexpr (internal::HasMemberFromJson<T>) T::__fromJson(j, out);
        else static_assert(internal::HasMemberFromJson<T>, "no JSON rule for this type");
        return Error(std::source_location::current());
    });
}

} // namespace json

/// A value-initialised T read from `j`, or the Error of the reading.
template <class T>
ErrorOr<T> fromJsonChecked(const nlohmann::json& j) noexcept {
    return guarded([&]() -> ErrorOr<T> {
        T out{};
        Error e = json::convertFromJson(out, j);
        if (e.failed()) return e;
        return ErrorOr<T>(std::move(out));
    });
}

template <class T, class A>
void __fromJson(const nlohmann::json& j, std::vector<T, A>& out, DisambigTag) {
    if (!j.is_array())
        throw makeError(error::Code::FromJson, toMessage("Attempt to parse vector from a non-array JSON value", j));
    for (const auto& element : j) {
        T value{};
        Error e = json::convertFromJson(value, element);
        if (e.failed()) throw std::move(e);
        out.push_back(std::move(value));
    }
}

} // namespace quarn
