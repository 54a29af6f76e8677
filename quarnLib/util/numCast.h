#pragma once
// quarn::numCast: conversion between arithmetic types that refuses to change a value.
// A value that does not fit is a condition that must never happen: the program
// stops with "Numeric cast failure" and the caller's location.

#include <cmath>
#include <concepts>
#include <limits>
#include <source_location>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace quarn {

namespace internal {
[[noreturn]] void numCastFailure(const std::exception& e, const std::source_location& caller,
                                 const std::source_location& self) noexcept;

/// Throws std::overflow_error with "positive overflow" or "negative overflow" (or
/// "not a number" for a NaN headed for an integer) when `v` does not fit `To`.
template <class To, class From>
constexpr void checkRange(From v) {
    if constexpr (std::same_as<To, bool> || std::same_as<From, bool>) {
        return; // every value has a boolean; a boolean fits every number
    } else if constexpr (std::is_floating_point_v<From>) {
        if (std::isnan(v)) {
            if constexpr (std::is_integral_v<To>) throw std::overflow_error("not a number");
            else return;
        }
        // long double holds every 64-bit integer exactly, so the limits compare exactly.
        const auto x = static_cast<long double>(v);
        if (x > static_cast<long double>(std::numeric_limits<To>::max())) throw std::overflow_error("positive overflow");
        if (x < static_cast<long double>(std::numeric_limits<To>::lowest())) throw std::overflow_error("negative overflow");
    } else if constexpr (std::is_floating_point_v<To>) {
        return; // an integer always has a (possibly rounded) floating value
    } else {
        if (std::cmp_greater(v, std::numeric_limits<To>::max())) throw std::overflow_error("positive overflow");
        if (std::cmp_less(v, std::numeric_limits<To>::min())) throw std::overflow_error("negative overflow");
    }
}
} // namespace internal

template <class To, class From>
    requires std::is_arithmetic_v<To> && std::is_arithmetic_v<From>
To numCast(From value, const std::source_location& location = std::source_location::current()) noexcept {
    try {
        internal::checkRange<To>(value);
    } catch (const std::exception& e) {
        internal::numCastFailure(e, location, std::source_location::current());
    }
    if constexpr (std::same_as<To, bool>) return value != 0;
    else return static_cast<To>(value);
}

} // namespace quarn
