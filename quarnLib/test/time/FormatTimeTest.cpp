// Time texts in UTC and in the local zone.

#include "quarnLib/test/support/ScopedTimeZone.h"
#include "quarnLib/time/formatTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace {

using quarn::test::ScopedTimeZone;

// The instant is a fixed count of seconds since 1970, so the expected texts do not depend on when
// the test runs.
constexpr std::int64_t may1st10am = 1714557600; // 2024-05-01 10:00:00 UTC

TEST(FormatLocalTime, FollowsTheLocalZone) {
    struct Case {
        const char* zone;
        std::int64_t seconds;
        const char* local;
    };
    // In these POSIX zone strings the sign is the reverse of the usual one: XST-2 lies two hours
    // east of UTC, so 10:00 reads 12:00, and <-03>3 lies three hours west, so it reads 07:00.
    const Case cases[] = {
        {"UTC0", may1st10am, "2024-05-01 10:00:00"},
        {"XST-2", may1st10am, "2024-05-01 12:00:00"},
        {"<-03>3", may1st10am, "2024-05-01 07:00:00"},
        {"XST-2", may1st10am + 13 * 3600, "2024-05-02 01:00:00"}, // the date moves on
        {"<-03>3", 0, "1969-12-31 21:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        // The zone must be in force before the formatting calls, and it lasts until the end of
        // this pass.
        const ScopedTimeZone zone(c.zone);
        EXPECT_EQ(quarn::time::formatLocalTime("%Y-%m-%d %H:%M:%S", c.seconds), c.local);
        // The UTC text is checked under each zone too: it must stay at 10:00:00 while the local
        // text moves.
        EXPECT_EQ(quarn::time::formatTime("%Y-%m-%d %H:%M:%S", may1st10am), "2024-05-01 10:00:00");
    }
}

TEST(FormatLocalTime, EmptyPatternAndOverlongResult) {
    const ScopedTimeZone zone("UTC0");
    // strftime returns 0 both for an empty result and for one that does not fit, so the empty
    // pattern has to be told apart from a failure.
    EXPECT_EQ(quarn::time::formatLocalTime("", may1st10am), "");
    // 40 + 4 + 40 gives 84 characters once the year is filled in, more than the 79 that the UTC
    // test shows to fit.
    const std::string tooLong(40, 'x');
    EXPECT_DEATH((void)quarn::time::formatLocalTime(tooLong + "%Y" + tooLong, may1st10am),
                 "Failed to evaluate: strftime");
}

TEST(FormatTime, EpochAndUnfittingResults) {
    EXPECT_EQ(quarn::time::formatTime("%Y-%m-%d %H:%M:%S", 0), "1970-01-01 00:00:00");
    // 79 characters and the closing null take 80 bytes; one character more ends the program
    // instead of returning a cut text.
    EXPECT_EQ(quarn::time::formatTime(std::string(79, 'x'), 0), std::string(79, 'x'));
    EXPECT_DEATH((void)quarn::time::formatTime(std::string(80, 'x'), 0), "Failed to evaluate: strftime");
}

// Offsets are in seconds, positive east of UTC: 19800 is 5 h 30 min. They belong to an instant,
// not just to a zone, as New York's -18000 in January and -14400 in July show.
TEST(UtcOffset, ZonesAndDaylightSavingTime) {
    constexpr std::int64_t january15 = 1705320000; // 2024-01-15 12:00:00 UTC
    constexpr std::int64_t july15 = 1721044800;    // 2024-07-15 12:00:00 UTC
    struct Case {
        const char* zone;
        std::int64_t at;
        std::int64_t offset;
    };
    const Case cases[] = {
        {"UTC0", january15, 0},
        {"Asia/Kolkata", january15, 19800},
        {"Asia/Kolkata", july15, 19800},
        {"America/New_York", january15, -5 * 3600},
        {"America/New_York", july15, -4 * 3600}, // daylight saving time
        {"XST-2", july15, 2 * 3600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        const ScopedTimeZone zone(c.zone);
        EXPECT_EQ(quarn::time::internal::utcOffsetAt(c.at), c.offset);
    }
}

TEST(UtcOffset, NowAgreesWithTheSystemsLocalTime) {
    for (const char* name : {"Asia/Kolkata", "America/New_York"}) {
        SCOPED_TRACE(name);
        const ScopedTimeZone zone(name);
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        ASSERT_NE(localtime_r(&now, &local), nullptr);
        // The system's own tm_gmtoff is the yardstick, because New York's offset depends on the
        // date of the run.
        EXPECT_EQ(quarn::time::currentUtcOffset(), std::optional<std::int64_t>(local.tm_gmtoff));
    }
    const ScopedTimeZone kolkata("Asia/Kolkata");
    // Kolkata keeps no daylight saving time, so a fixed number can be expected on whatever day
    // this runs.
    EXPECT_EQ(quarn::time::currentUtcOffset(), 19800);
}

} // namespace
