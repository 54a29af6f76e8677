#pragma once
// quarn::guarded: the one place where an exception becomes an Error.
//
// A function that reports its failures as an Error or an ErrorOr runs its work
// inside `guarded`, in place of a hand-written try/catch:
//
//     ErrorOr<std::vector<Path>> list(const Path& folder) noexcept {
//         return guarded([&]() -> ErrorOr<std::vector<Path>> {
//             ...
//             return files;
//         });
//     }
//
// Whatever the body throws comes back as the failure of its result, converted by
// `caughtError` below.

#include "quarnLib/error/Code.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/error/ErrorOr.h"

#include <cxxabi.h>

#include <functional>
#include <optional>
#include <source_location>
#include <type_traits>

namespace quarn {

/// The Error for the exception being handled; call it only inside a catch block.
///
/// - A quarn::Error comes back as it is (its code, message, location and trace;
///   `code` is not applied to it).
/// - A std::system_error (std::filesystem::filesystem_error among them) with an
///   errno (system or generic category) keeps it as its code, in the system
///   category; its what() text is the message. `code`, when given, replaces it.
///   One of another category (std::ios_base::failure) is converted as below.
/// - Any other std::exception as Error::fromStdException gives it: the code of
///   its type (or `code`) and its what() text.
/// - Anything else: `code` or error::Code::StdException, with "Unknown exception".
///
/// Except for a quarn::Error, the new Error is logged under the Error topic's rule
/// (see makeError).
Error caughtError(std::optional<error::Code> code, std::source_location location) noexcept;

namespace internal {
template <class R>
struct Guarded {
    using type = ErrorOr<std::remove_cvref_t<R>>;
};
template <>
struct Guarded<void> {
    using type = Error;
};
template <>
struct Guarded<Error> {
    using type = Error;
};
template <class T>
struct Guarded<ErrorOr<T>> {
    using type = ErrorOr<T>;
};
} // namespace internal

/// What `guarded` returns for a body that returns R: Error for a body that returns
/// nothing or an Error, ErrorOr<T> for one that returns T or ErrorOr<T>.
template <class F>
using GuardedResult = typename internal::Guarded<std::remove_cvref_t<std::invoke_result_t<F&>>>::type;

/// Runs `body` and returns its result, or the Error of whatever it threw (see
/// caughtError) with `code`, when given, in place of the code of a caught exception
/// other than a quarn::Error (for an operation whose failures all mean one thing).
/// A body that returns nothing gives a no-error Error at `location`.
///
/// `location` is where the boundary is, by default the line that calls guarded;
/// an Error that the body throws keeps the location where it was raised. The
/// stack unwinding of a cancelled thread passes through.
template <class F>
GuardedResult<F> guarded(F&& body, std::optional<error::Code> code,
                         std::source_location location = std::source_location::current()) {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            std::invoke(body);
            return Error(location);
        } else {
            return std::invoke(body);
        }
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return caughtError(code, location);
    }
}

/// The same without a code override: the usual form.
template <class F>
GuardedResult<F> guarded(F&& body, std::source_location location = std::source_location::current()) {
    return guarded(std::forward<F>(body), std::nullopt, location);
}

} // namespace quarn
