// The exception boundary: what each kind of exception becomes, for each kind of body.

#include "quarnLib/error/guard.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/test/support/ErrorMatchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <ios>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>

namespace quarn {
namespace {

using error::Code;
using error::systemCode;
using test::HasError;
using test::IsOk;
using ::testing::HasSubstr;

// A body with no result and a body returning Error both give a plain Error, since there is no
// value to carry. Other results are wrapped in ErrorOr.
static_assert(std::is_same_v<GuardedResult<void (*)()>, Error>);
static_assert(std::is_same_v<GuardedResult<Error (*)()>, Error>);
static_assert(std::is_same_v<GuardedResult<int (*)()>, ErrorOr<int>>);
// The reference is dropped: the result owns a copy of the string and does not depend on the object
// the body referred to.
static_assert(std::is_same_v<GuardedResult<const std::string& (*)()>, ErrorOr<std::string>>);
// A body that already returns an ErrorOr is not wrapped a second time.
static_assert(std::is_same_v<GuardedResult<ErrorOr<int> (*)()>, ErrorOr<int>>);

// No exception is involved here: what the body returns passes through, and an Error returned
// normally arrives as that error.
TEST(Guarded, ReturnsWhatTheBodyReturns) {
    EXPECT_THAT(guarded([] {}), IsOk());
    EXPECT_THAT(guarded([] { return Error(); }), IsOk());
    EXPECT_THAT(guarded([] { return Error(Code::NotFound, "gone"); }), HasError(Code::NotFound, "gone"));

    const ErrorOr<int> seven = guarded([] { return 7; });
    ASSERT_THAT(seven, IsOk());
    EXPECT_EQ(*seven, 7);
    // A move-only value is moved out, not copied.
    const ErrorOr<std::unique_ptr<int>> owned = guarded([] { return std::make_unique<int>(3); });
    ASSERT_THAT(owned, IsOk());
    EXPECT_EQ(**owned, 3);
    // The return type is spelled out because the body returns only an Error; without it the result
    // would be Error and not ErrorOr<int>.
    EXPECT_THAT(guarded([]() -> ErrorOr<int> { return Error(Code::Timeout, "late"); }), HasError(Code::Timeout, "late"));
}

// The expected code is a std::error_code and not a Code, because exceptions that carry a system
// error keep that error instead of being mapped to a library code.
struct ThrowCase {
    const char* what;
    std::function<void()> raise;
    std::error_code code;
    std::string message; // a part of it
};

// Here a system_error gives its errno, in the form systemCode produces, for the system and generic
// categories alike: EACCES stays EACCES, and errc::io_error becomes EIO. ios_base::failure also
// derives from system_error, but its code belongs to the stream category, so it falls back to
// StdRuntime. A thrown int has no what(), hence the fixed text.
const ThrowCase throwCases[] = {
    {"runtime_error", [] { throw std::runtime_error("boom"); }, error::makeCode(Code::StdRuntime), "boom"},
    {"out_of_range", [] { throw std::out_of_range("past the end"); }, error::makeCode(Code::StdOutOfRange),
     "past the end"},
    {"system_error in the system category", [] { throw std::system_error(EACCES, std::system_category(), "open"); },
     systemCode(EACCES), "open"},
    {"system_error in the generic category", [] { throw std::system_error(std::make_error_code(std::errc::io_error)); },
     systemCode(EIO), ""},
    {"filesystem_error", [] { (void)std::filesystem::directory_iterator("/no/such/folder/here"); }, systemCode(ENOENT),
     "/no/such/folder/here"},
    {"ios_base::failure (no errno)", [] { throw std::ios_base::failure("stream"); },
     error::makeCode(Code::StdRuntime), "stream"},
    {"a foreign exception", [] { throw 42; }, error::makeCode(Code::StdException), "Unknown exception"},
};

// Runs every row twice, because the result type depends on the body: the first returns nothing and
// gives an Error, the second returns int and gives an ErrorOr<int>.
TEST(Guarded, TurnsWhatTheBodyThrowsIntoAnError) {
    for (const ThrowCase& c : throwCases) {
        SCOPED_TRACE(c.what);
        EXPECT_THAT(guarded([&] { c.raise(); }), HasError(c.code, HasSubstr(c.message)));
        EXPECT_THAT(guarded([&] {
                        c.raise();
                        return 1;
                    }),
                    HasError(c.code, HasSubstr(c.message)));
    }
}

// An Error thrown in the body crosses the boundary with its own code, location and text. The
// override Timeout does not apply to it.
TEST(Guarded, KeepsAThrownErrorAsItIs) {
    const auto raisedAt = std::source_location::current();
    const Error thrown(Code::NotFound, "missing", raisedAt);
    const Error caught = guarded([&] { throw thrown; }, Code::Timeout);
    EXPECT_THAT(caught, HasError(Code::NotFound, "missing"));
    EXPECT_EQ(caught.location().line(), raisedAt.line());
    EXPECT_EQ(caught.__toString(), thrown.__toString());

    // value() of an error result throws its Error: the body's caller sees that one.
    const ErrorOr<int> fromValue = guarded([] { return ErrorOr<int>(Error(Code::Timeout, "late")).value() + 1; });
    EXPECT_THAT(fromValue, HasError(Code::Timeout, "late"));
}

// A given code replaces even the errno of a system_error, and it also applies to a thrown int,
// whose text stays "Unknown exception".
TEST(Guarded, CodeOverrideAndLocation) {
    const auto here = std::source_location::current();
    const Error e = guarded([] { throw std::system_error(EACCES, std::system_category()); }, Code::JsonParse, here);
    EXPECT_THAT(e, HasError(Code::JsonParse));
    EXPECT_EQ(e.location().line(), here.line());
    EXPECT_THAT(guarded([] { throw 1; }, Code::JsonParse), HasError(Code::JsonParse, "Unknown exception"));

    // By default the boundary is the line that calls guarded, in the calling function.
    const unsigned line = std::source_location::current().line() + 1;
    const Error byDefault = guarded([] { throw std::runtime_error("x"); });
    // The expected number is the line after the one that computes it, so the guarded call must
    // stay directly below that statement, with nothing inserted between them.
    EXPECT_EQ(byDefault.location().line(), line);
    EXPECT_THAT(byDefault.location().function_name(), HasSubstr("CodeOverrideAndLocation"));
}

// The conversion writes the record, so handlers further out need not log the exception again.
TEST(Guarded, ACaughtExceptionIsLoggedOnceUnderTheErrorTopic) {
    const test::ScopedCapture capture;
    log::setTopic(log::Topic::Error, true);
    const Error e = guarded([] { throw std::system_error(ENOENT, std::system_category(), "open"); });
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].message, e.__toString());

    // Neither this plain constructor nor the boundary adds a record, so the count stays at 1.
    const Error own = guarded([] { throw Error(Code::NotFound, "missing"); });
    EXPECT_EQ(capture.records().size(), 1u) << "an Error is not logged again";
}

} // namespace
} // namespace quarn
