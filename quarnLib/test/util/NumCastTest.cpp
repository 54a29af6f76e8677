/*
 * Pins down a numeric cast that either keeps the value, apart from a dropped fraction, or ends the
 * program. The tests sit on the exact borders of the integer types, where a comparison made after
 * rounding, truncation or a sign change would give the wrong answer. Boolean targets and
 * not-a-number follow rules of their own. Failures are watched as death tests, which run the cast
 * in a child process and match its error output.
 */
#include "quarnLib/util/numCast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using quarn::numCast;

constexpr long double inf = std::numeric_limits<long double>::infinity();
constexpr long double nan = std::numeric_limits<long double>::quiet_NaN();

TEST(NumCast, ValuesThatFitKeepTheirValue) {
    // Floating sources: tested before truncation, truncated toward zero.
    EXPECT_EQ(numCast<std::uint16_t>(65535.0L), 65535);
    // Negative zero compares equal to zero, so it is no negative overflow even for an unsigned
    // target.
    EXPECT_EQ(numCast<std::uint16_t>(-0.0L), 0);
    EXPECT_EQ(numCast<std::uint16_t>(3.9L), 3);
    // Truncation goes toward zero, so the result is -3 and not the -4 that rounding down would
    // give.
    EXPECT_EQ(numCast<std::int32_t>(-3.9L), -3);
    EXPECT_EQ(numCast<std::int32_t>(-2147483648.0L), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(numCast<std::int32_t>(2147483647.0L), std::numeric_limits<std::int32_t>::max());
    // Doubles just below 2^64 are 2048 apart, which makes this the largest one that still fits.
    EXPECT_EQ(numCast<std::uint64_t>(18446744073709549568.0), 18446744073709549568u); // 2^64 - 2048
    // -2^63 is exactly representable as a double and is itself a valid value, so the lower border
    // is inclusive.
    EXPECT_EQ(numCast<std::int64_t>(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());

    // Integer sources compare by value across signedness.
    EXPECT_EQ(numCast<std::uint64_t>(std::int64_t{0}), 0u);
    EXPECT_EQ(numCast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), 9223372036854775807u);
    EXPECT_EQ(numCast<std::uint32_t>(std::uint64_t{4294967295}), 4294967295u);
    EXPECT_EQ(numCast<std::int32_t>(std::uint32_t{2147483647}), 2147483647);
    EXPECT_EQ(numCast<std::uint32_t>(std::int32_t{7}), 7u);
    EXPECT_EQ(numCast<std::uint16_t>(std::int64_t{65535}), 65535);

    // A boolean source counts as 1 or 0.
    EXPECT_EQ(numCast<std::uint16_t>(true), 1);
    EXPECT_EQ(numCast<std::uint32_t>(true), 1u);
    EXPECT_EQ(numCast<std::uint64_t>(false), 0u);
}

// The question here is whether the value differs from zero, not whether it lies between 0 and 1.
// Truncating first would turn 0.5 into false, and a range check would reject -7 and infinity.
// Not-a-number is unequal to zero and therefore true.
TEST(NumCast, BooleanTargetsTakeEveryValue) {
    EXPECT_TRUE(numCast<bool>(0.5L));
    EXPECT_TRUE(numCast<bool>(nan));
    EXPECT_TRUE(numCast<bool>(-inf));
    EXPECT_FALSE(numCast<bool>(-0.0L));
    EXPECT_TRUE(numCast<bool>(std::int64_t{-7}));
    EXPECT_TRUE(numCast<bool>(std::numeric_limits<std::uint64_t>::max()));
    EXPECT_FALSE(numCast<bool>(std::uint64_t{0}));
    EXPECT_TRUE(numCast<bool>(true));
    EXPECT_FALSE(numCast<bool>(false));
}

TEST(NumCast, NotANumberPassesToAFloatingTarget) {
    // A floating target has a not-a-number of its own, so nothing is lost; integer targets stop
    // the program for the same input.
    EXPECT_TRUE(std::isnan(numCast<double>(nan)));
}

TEST(NumCastDeathTest, ValuesThatDoNotFitStopTheProgram) {
    // The message names the caller's place and the failure.
    EXPECT_DEATH(numCast<std::uint16_t>(65535.5L),
                 "Numeric cast failure util/NumCastTest\\.cpp:[0-9]+-.*positive overflow.*numCast\\.h");

    // The value is exactly 2^64. The largest uint64_t also becomes 2^64 when converted to double,
    // so a plain "greater than the maximum" test in double would let this through.
    EXPECT_DEATH(numCast<std::uint64_t>(18446744073709551616.0), "Numeric cast failure.*positive overflow");
    // The same trap at 2^63, one above the largest int64_t.
    EXPECT_DEATH(numCast<std::int64_t>(9223372036854775808.0), "Numeric cast failure.*positive overflow");
    EXPECT_DEATH(numCast<std::int32_t>(inf), "Numeric cast failure.*positive overflow");
    EXPECT_DEATH(numCast<std::uint32_t>(std::uint64_t{4294967296}), "Numeric cast failure.*positive overflow");
    EXPECT_DEATH(numCast<std::int32_t>(std::uint32_t{2147483648}), "Numeric cast failure.*positive overflow");

    // Truncation would make this 0, which fits; it fails because the range is tested first.
    EXPECT_DEATH(numCast<std::uint16_t>(-0.5L), "Numeric cast failure.*negative overflow");
    EXPECT_DEATH(numCast<std::int32_t>(-2147483648.5L), "Numeric cast failure.*negative overflow");
    EXPECT_DEATH(numCast<std::int32_t>(-inf), "Numeric cast failure.*negative overflow");
    // A comparison after conversion to unsigned would see 18446744073709551615 here and accept it.
    EXPECT_DEATH(numCast<std::uint64_t>(std::int64_t{-1}), "Numeric cast failure.*negative overflow");
    EXPECT_DEATH(numCast<std::uint32_t>(std::int32_t{-1}), "Numeric cast failure.*negative overflow");

    // Not a number has no integer value.
    EXPECT_DEATH(numCast<std::int32_t>(nan), "Numeric cast failure.*not a number");
    EXPECT_DEATH(numCast<std::uint64_t>(static_cast<double>(nan)), "Numeric cast failure.*not a number");
}

} // namespace
