#pragma once
// GoogleTest matchers for quarn::Error and quarn::ErrorOr that print the error
// when they fail, in place of a bare EXPECT_FALSE(x.failed()).
//
//     EXPECT_THAT(file::remove(path), IsOk());
//     EXPECT_THAT(file::list(missing), HasError(std::errc::no_such_file_or_directory));
//     EXPECT_THAT(parse("x"), HasError(error::Code::FromString, HasSubstr("not a number")));

#include "quarnLib/error/Code.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/error/ErrorOr.h"

#include <gmock/gmock.h>

#include <functional>
#include <string>
#include <system_error>
#include <type_traits>

namespace quarn::test {
namespace internal {

inline const Error* errorOf(const Error& e) { return &e; }
template <class T>
const Error* errorOf(const ErrorOr<T>& r) {
    return r.hasValue() ? nullptr : &r.error();
}

/// An Error is ok without a failure; an ErrorOr only with a value (a no-error
/// Error in its place is no value either).
inline bool isOk(const Error& e) { return !e.failed(); }
template <class T>
bool isOk(const ErrorOr<T>& r) {
    return r.hasValue();
}

inline bool codeMatches(const std::error_code& actual, error::Code expected) { return error::is(actual, expected); }
inline bool codeMatches(const std::error_code& actual, std::errc expected) {
    return actual == std::make_error_condition(expected);
}
inline bool codeMatches(const std::error_code& actual, const std::error_code& expected) { return actual == expected; }

} // namespace internal

/// Passes for an Error without a failure and for an ErrorOr that holds a value;
/// otherwise prints the error's text form.
MATCHER(IsOk, "is not a failure") {
    if (internal::isOk(arg)) return true;
    const Error* e = internal::errorOf(arg);
    *result_listener << (e->failed() ? "failed with " : "holds no value, only ") << e->what();
    return false;
}

/// Passes for a failed Error or ErrorOr whose code matches `code` (a library code,
/// a std::errc or a std::error_code) and, when given, whose message matches
/// `text` (a string for equality, or any string matcher).
MATCHER_P(HasError, code, "fails with " + ::testing::PrintToString(code)) {
    const Error* e = internal::errorOf(arg);
    if (e == nullptr || !e->failed()) {
        *result_listener << "did not fail";
        return false;
    }
    if (!internal::codeMatches(e->code(), code)) {
        *result_listener << "failed with another code: " << e->what();
        return false;
    }
    return true;
}

MATCHER_P2(HasError, code, text, "fails with " + ::testing::PrintToString(code) + " and a message that " +
                                     ::testing::DescribeMatcher<std::string>(text)) {
    const Error* e = internal::errorOf(arg);
    if (e == nullptr || !e->failed()) {
        *result_listener << "did not fail";
        return false;
    }
    if (!internal::codeMatches(e->code(), code)) {
        *result_listener << "failed with another code: " << e->what();
        return false;
    }
    const std::string message(e->message().data(), e->message().size());
    if (!::testing::Matches(::testing::SafeMatcherCast<const std::string&>(text))(message)) {
        *result_listener << "failed with another message: " << e->what();
        return false;
    }
    return true;
}

/// The quarn::Error `f` throws; a no-error Error when it throws nothing.
///
///     EXPECT_THAT(thrown([&] { link.send(bad); }), HasError(error::Code::InvalidArgument));
inline Error thrown(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e;
    }
    return Error();
}

} // namespace quarn::test
