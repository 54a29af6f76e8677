/*
 * Checks that text read with a strftime-like pattern becomes a UTC time in whole seconds, or an
 * error that quotes both inputs. One table holds texts that must parse, among them ones with zone
 * offsets, fractions and times before 1970. The other holds texts that must be refused with the
 * FromString code. Both compare against calendar values built with std::chrono, so no local time
 * zone enters into the expectations.
 */
#include "quarnLib/time/parse.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono;
using quarn::time::parseUtc;

const sys_seconds stamp = sys_days{2024y / March / 5} + 7h + 8min + 9s;

// A written offset is subtracted to reach UTC: 07:08:09 +0130 is 05:38:09 UTC, and 07:08:09 -02:00
// is 09:08:09 UTC. Without an offset the text counts as UTC already.
TEST(ParseUtc, ReadsWholeSecondsAndAppliesTheOffset) {
    struct Case {
        const char* text;
        const char* format;
        sys_seconds expected;
    };
    const Case cases[] = {
        {"2024-03-05 07:08:09", "%Y-%m-%d %H:%M:%S", stamp},
        {"2024-03-05 07:08:09.750 and more", "%Y-%m-%d %H:%M:%S", stamp}, // trailing text, fraction dropped
        {"2024-03-05T07:08:09Z", "%Y-%m-%dT%H:%M:%S%z", stamp},
        {"2024-03-05 07:08:09 +0130", "%Y-%m-%d %H:%M:%S %z", stamp - 1h - 30min},
        {"2024-03-05 07:08:09 -02:00", "%Y-%m-%d %H:%M:%S %z", stamp + 2h},
        {"05 Mar 2024 07:08:09", "%d %b %Y %H:%M:%S", stamp},
        {"2024-02-29 00:00:00", "%Y-%m-%d %H:%M:%S", sys_days{2024y / February / 29}},
        {"1970-01-01 00:00:00", "%Y-%m-%d %H:%M:%S", sys_seconds{}},
        {"1969-12-31 23:59:59", "%Y-%m-%d %H:%M:%S", sys_seconds{-1s}},
    };
    for (const auto& c : cases) {
        const auto parsed = parseUtc(c.text, c.format);
        // This has to stop the test on failure, since the next line dereferences the result.
        ASSERT_TRUE(parsed.hasValue()) << c.text << ": " << parsed.error().what();
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

// A field can be in range by itself and still be refused: day 29 fits February only in a leap
// year, so 2023-02-29 fails while 2024-02-29 parses above. The years 1600 and 2300 lie outside the
// span of about 1677 to 2262 that a signed 64-bit count of nanoseconds around 1970 can hold.
TEST(ParseUtc, RefusesTextWithoutAValidStamp) {
    struct Case {
        const char* text;
        const char* format;
    };
    const Case cases[] = {
        {"2024-13-05 07:08:09", "%Y-%m-%d %H:%M:%S"}, // month 13
        {"2023-02-29 07:08:09", "%Y-%m-%d %H:%M:%S"}, // no such day
        {"2024-04-31 07:08:09", "%Y-%m-%d %H:%M:%S"},
        {"2024-03-05", "%Y-%m-%d %H:%M:%S"},          // text ends early
        {"", "%Y-%m-%d"},
        {"07:08:09", "%H:%M:%S"},                     // no date
        {"2300-01-01 00:00:00", "%Y-%m-%d %H:%M:%S"}, // beyond the clock's range
        {"1600-01-01 00:00:00", "%Y-%m-%d %H:%M:%S"},
        {"67768018898524560", "%s"}, // seconds whose year lies just below the int limit
        {"-67768040609740800", "%s"},
    };
    for (const auto& c : cases) {
        const auto parsed = parseUtc(c.text, c.format);
        ASSERT_FALSE(parsed.hasValue()) << c.text;
        EXPECT_TRUE(parsed.error().is(quarn::error::Code::FromString)) << c.text;
    }
    const auto month13 = parseUtc("2024-13-05 07:08:09", "%Y-%m-%d %H:%M:%S");
    // The message carries the text first and then the pattern, separated by blanks.
    EXPECT_EQ(month13.error().message(), "Failed to parse utc stamp 2024-13-05 07:08:09 %Y-%m-%d %H:%M:%S");
}

} // namespace
