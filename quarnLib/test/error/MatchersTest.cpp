// The error matchers of the test support: they pass and fail on the right cases
// and say why.
#include "quarnLib/error/systemCode.h"
#include "quarnLib/test/support/ErrorMatchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quarn::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ErrorMatchersTest, PassAndFailOnTheRightCases) {
    const Error none;
    const Error missing(error::systemCode(ENOENT), "no such thing");
    const ErrorOr<int> value(7);
    const ErrorOr<int> failed(Error(error::Code::FromString, "not a number"));

    EXPECT_THAT(none, IsOk());
    EXPECT_THAT(value, IsOk());
    EXPECT_THAT(missing, Not(IsOk()));
    EXPECT_THAT(failed, Not(IsOk()));
    // An ErrorOr without a value is not ok even when its Error holds no failure.
    EXPECT_THAT(ErrorOr<int>(), Not(IsOk()));
    EXPECT_THAT(ErrorOr<int>(), Not(HasError(error::Code::FromString)));

    EXPECT_THAT(missing, HasError(std::errc::no_such_file_or_directory));
    EXPECT_THAT(missing, HasError(error::systemCode(ENOENT), "no such thing"));
    EXPECT_THAT(missing, Not(HasError(std::errc::permission_denied)));
    EXPECT_THAT(failed, HasError(error::Code::FromString, HasSubstr("number")));
    EXPECT_THAT(failed, Not(HasError(error::Code::FromString, "other")));
    EXPECT_THAT(value, Not(HasError(error::Code::FromString)));
    EXPECT_THAT(none, Not(HasError(error::Code::FromString)));
}

TEST(ErrorMatchersTest, AFailureExplainsItself) {
    const Error missing(error::systemCode(ENOENT), "no such thing");
    ::testing::StringMatchResultListener listener;
    EXPECT_FALSE(::testing::ExplainMatchResult(IsOk(), missing, &listener));
    EXPECT_THAT(listener.str(), HasSubstr("no such thing"));
}

} // namespace
} // namespace quarn::test
