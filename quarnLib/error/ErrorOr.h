#pragma once
// quarn::ErrorOr<T>: the value of an operation, or the Error that explains why there is none.

#include "quarnLib/error/Error.h"

#include <type_traits>
#include <utility>
#include <variant>

namespace quarn {

template <class T>
class [[nodiscard]] ErrorOr {
public:
    using value_type = T;

    /// Holds a no-error Error; reading its value throws that Error.
    ErrorOr() : v_(std::in_place_index<0>, Error()) {}
    ErrorOr(Error e) : v_(std::in_place_index<0>, std::move(e)) {}
    ErrorOr(const T& value) : v_(std::in_place_index<1>, value) {}
    ErrorOr(T&& value) : v_(std::in_place_index<1>, std::move(value)) {}
    template <class U>
        requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
                 !std::is_same_v<std::remove_cvref_t<U>, Error> &&
                 !std::is_same_v<std::remove_cvref_t<U>, ErrorOr>)
    ErrorOr(U&& value) : v_(std::in_place_index<1>, T(std::forward<U>(value))) {}

    bool hasValue() const noexcept { return v_.index() == 1; }
    explicit operator bool() const noexcept { return hasValue(); }

    /// The value; an error result throws a copy of its Error (which keeps the
    /// code, message and location of the place where it was raised).
    T& value() & { check(); return *std::get_if<1>(&v_); }
    const T& value() const& { check(); return *std::get_if<1>(&v_); }
    T&& value() && { check(); return std::move(*std::get_if<1>(&v_)); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    /// The Error; throws std::bad_variant_access on a value result.
    Error& error() & { return std::get<0>(v_); }
    const Error& error() const& { return std::get<0>(v_); }
    Error&& error() && { return std::get<0>(std::move(v_)); }

private:
    void check() const {
        if (v_.index() == 1) return;
        if (const Error* e = std::get_if<0>(&v_)) throw Error(*e);
        throw Error(); // valueless after a failed assignment: nothing better to report
    }

    std::variant<Error, T> v_;
};

} // namespace quarn
