/*
 * Checks a duration type that counts signed 64-bit nanoseconds: its arithmetic, its conversion to
 * timeval, and its text form in both directions. Tests with many inputs keep them in a list and
 * stream the input into the failure message, so a failing row can be told from the output. Parsing
 * failures are split by error code, between text whose number cannot be read and text whose number
 * reads but whose unit or range is refused.
 */
#include "quarnLib/time/Duration.h"

#include "quarnLib/string/fromString.h"
#include "quarnLib/string/toString.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using namespace std::chrono_literals;
using quarn::time::Duration;

Duration ns(std::int64_t n) {
    return Duration::fromNanoseconds(n);
}

// The negative rows tell truncation from rounding down: -7 / 2 is -3.5 and must give -3, not -4,
// and -10 * 0.55 is -5.5 and must give -5, not -6.
TEST(Duration, ArithmeticTruncatesTowardZero) {
    EXPECT_EQ(ns(7) / 2, ns(3));
    EXPECT_EQ(ns(-7) / 2, ns(-3));
    EXPECT_EQ(ns(10) * 0.55, ns(5));
    EXPECT_EQ(ns(-10) * 0.55, ns(-5));
    EXPECT_EQ(ns(3) * 4, ns(12));
    EXPECT_EQ(Duration(2s) * -1, Duration(-2s));
}

// A negative duration keeps its sign in the microseconds instead of borrowing a second: -2500ms is
// -2 s and -500'000 us, not -3 s and +500'000 us. What is left below a microsecond is dropped, so
// 999ns gives zero in both fields.
TEST(Duration, TimevalCarriesTheSignInBothFields) {
    struct Case {
        Duration d;
        long sec;
        long usec;
    };
    // The last two rows are the ends of the signed 32-bit range of seconds; the death test below
    // goes one second past each.
    const Case cases[] = {
        {ns(1'500), 0, 1},
        {2500ms, 2, 500'000},
        {ns(-1'500), 0, -1},
        {ns(999), 0, 0},
        {-2500ms, -2, -500'000},
        {Duration(2'147'483'647s), 2'147'483'647, 0},
        {Duration(-2'147'483'648s), -2'147'483'648, 0},
    };
    for (const auto& c : cases) {
        const timeval tv = c.d;
        EXPECT_EQ(tv.tv_sec, c.sec) << c.d.count();
        EXPECT_EQ(tv.tv_usec, c.usec) << c.d.count();
    }
}

TEST(DurationDeathTest, TimevalOutsideThirtyTwoBitSecondsIsFatal) {
    EXPECT_DEATH(static_cast<void>(static_cast<timeval>(Duration(2'147'483'648s))),
                 "Numeric cast failure.*positive overflow");
    EXPECT_DEATH(static_cast<void>(static_cast<timeval>(Duration(-2'147'483'649s))),
                 "Numeric cast failure.*negative overflow");
}

// A value that is not whole in its unit gets two decimals. The unit is settled before rounding, so
// 59'999'999'999 ns reads "60.00s" and does not move on to minutes.
TEST(Duration, TextIsTheNumberAndItsUnit) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0ns"},
        {999, "999ns"},
        {1'000, "1us"},
        {1'500, "1.50us"},
        {1'500'000, "1.50ms"},
        {2'000'000'000, "2s"},
        {90'000'000'000, "1.50min"},
        {59'999'999'999, "60.00s"},
        {3'600'000'000'000, "1h"},
        {-2'500'000, "-2.50ms"},
        {-999, "-999ns"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808ns"},
    };
    for (const auto& [count, text] : cases) EXPECT_EQ(quarn::toStringChecked(ns(count)).value(), text) << count;
}

// A number without a unit counts seconds, so "10" is 10'000'000'000 ns. Blanks may surround the
// text or part the number from its unit.
TEST(Duration, ParsesANumberAndAnOptionalUnit) {
    const std::pair<const char*, std::int64_t> cases[] = {
        {"1h", 3'600'000'000'000},
        {"1.5h", 5'400'000'000'000},
        {"1.5 min", 90'000'000'000},
        {"2min", 120'000'000'000},
        {"2 min", 120'000'000'000},
        {"250ms", 250'000'000},
        {"10 ms", 10'000'000},
        {"7us", 7'000},
        {"5ns", 5},
        {"1.9ns", 1},      // whole nanoseconds: the number stops at the point
        {"10", 10'000'000'000},
        {"10s", 10'000'000'000},
        {"-3s", -3'000'000'000},
        {"\t\r\n2s\r\n\t", 2'000'000'000},
        {"1.50ms", 1'500'000}, // the text form reads back
    };
    for (const auto& [text, count] : cases) {
        const auto d = quarn::fromStringChecked<Duration>(text);
        // Must stop the test here, since the next line reads a value that a failed parse does not
        // have.
        ASSERT_TRUE(d.hasValue()) << text << ": " << d.error().what();
        EXPECT_EQ(d->count(), count) << text;
    }
}

// StdRuntime stands for a number that cannot be read, FromString for one that reads but overflows
// once scaled to nanoseconds.
TEST(Duration, RefusesTextWithoutANumberOrOutOfRange) {
    const std::pair<const char*, quarn::error::Code> cases[] = {
        {"", quarn::error::Code::StdRuntime},
        {"ms", quarn::error::Code::StdRuntime},
        {"h", quarn::error::Code::StdRuntime},
        {"99999999999999999999ns", quarn::error::Code::StdRuntime},
        {"1e10h", quarn::error::Code::FromString}, // 3.6e22 ns does not fit 64 bits
        {"-1e10h", quarn::error::Code::FromString},
        {"9223372036854775808ms", quarn::error::Code::FromString},
        {"abc", quarn::error::Code::StdRuntime}, // no number: the number's error, whatever the letters
    };
    for (const auto& [text, code] : cases) {
        const auto d = quarn::fromStringChecked<Duration>(text);
        ASSERT_FALSE(d.hasValue()) << text;
        EXPECT_TRUE(d.error().is(code)) << text << ": " << d.error().what();
    }
}

TEST(Duration, RefusesAUnitOutsideTheList) {
    // Units compare case-sensitively, and no unit is guessed from a longer or shorter word.
    for (const char* text : {"10mins", "1d", "2hours", "7w", "90 MIN", "5m", "1H", "3sec", "10 Ms", "1.5k", "2 s x"}) {
        const auto d = quarn::fromStringChecked<Duration>(text);
        ASSERT_FALSE(d.hasValue()) << text << " read as " << d->count() << " ns";
        EXPECT_TRUE(d.error().is(quarn::error::Code::FromString)) << text << ": " << d.error().what();
        // The message quotes the whole input, not just the unit.
        EXPECT_EQ(d.error().message(),
                  std::string("Unknown unit in duration ") + text + " (units: h, min, s, ms, us, ns; none is s)");
    }
}

// 9'007'199'254'740'993 is 2^53 + 1, which a double cannot hold: a round trip through floating
// point would come back as ...992.
TEST(Duration, ExactTextReadsBack) {
    using Limits = std::numeric_limits<std::int64_t>;
    for (const std::int64_t count : {std::int64_t{0}, std::int64_t{1}, std::int64_t{-1}, std::int64_t{1'500},
                                     std::int64_t{90'000'000'000}, std::int64_t{-7'200'000'000'000},
                                     std::int64_t{9'007'199'254'740'993}, Limits::max(), Limits::min(),
                                     Limits::max() - 1, Limits::min() + 1}) {
        const quarn::string::Str text = quarn::time::exactText(ns(count));
        const auto back = quarn::fromStringChecked<Duration>(text);
        ASSERT_TRUE(back.hasValue()) << text << ": " << back.error().what();
        EXPECT_EQ(back->count(), count) << text;
    }
}

} // namespace
