#pragma once
// quarn::ignore: dropping an Error or an ErrorOr on purpose.
//
// Error and ErrorOr are [[nodiscard]]: a failure that nobody looks at is lost. Where
// dropping one is the right thing (a best-effort cleanup, a failure that was already
// reported, a result the caller cannot act on), say so and why:
//
//     ignore(file::remove(tempCopy, false), "best effort: a leftover copy is harmless");

#include "quarnLib/error/Error.h"
#include "quarnLib/error/ErrorOr.h"

#include <concepts>
#include <type_traits>

namespace quarn {

namespace internal {
template <class T>
inline constexpr bool isErrorResult = std::same_as<T, Error>;
template <class T>
inline constexpr bool isErrorResult<ErrorOr<T>> = true;
} // namespace internal

/// Drops `result`, an Error or an ErrorOr, on purpose; `why` is for the reader only.
template <class R>
    requires internal::isErrorResult<std::remove_cvref_t<R>>
constexpr void ignore(R&& result, [[maybe_unused]] const char* why) noexcept {
    static_cast<void>(result);
}

} // namespace quarn
