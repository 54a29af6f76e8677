// Time texts in UTC and in the local zone.

#include "quarnLib/test/support/ScopedTimeZone.h"
#include "quarnLib/plat/formatTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace {

using quarn::test::ScopedTimeZone;

constexpr std::int64_t may1st10am = 1714557600; // 2024-05-01 10:00:00 UTC

// The sign in a POSIX zone string counts west of UTC, so "XST-2" is two hours ahead (10:00 becomes
// 12:00) and "<-03>3" three hours behind (10:00 becomes 07:00).
TEST(FormatLocalTime, FollowsTheLocalZone) {
    struct Case {
        const char* zone;
        std::int64_t seconds;
        const char* local;
    };
    const Case cases[] = {
        {"UTC0", may1st10am, "2024-05-01 10:00:00"},
        {"XST-2", may1st10am, "2024-05-01 12:00:00"},
        {"<-03>3", may1st10am, "2024-05-01 07:00:00"},
        {"XST-2", may1st10am + 13 * 3600, "2024-05-02 01:00:00"}, // the date moves on
        {"<-03>3", 0, "1969-12-31 21:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        const ScopedTimeZone zone(c.zone);
        EXPECT_EQ(quarn::plat::formatLocalTime("%Y-%m-%d %H:%M:%S", c.seconds), c.local);
        // Uses the fixed time, not the case's seconds: UTC text must stay the same whatever zone
        // is set.
        EXPECT_EQ(quarn::plat::formatTime("%Y-%m-%d %H:%M:%S", may1st10am), "2024-05-01 10:00:00");
    }
}

TEST(FormatLocalTime, EmptyPatternAndOverlongResult) {
    // strftime returns 0 both for an empty result and for one that does not fit, so the two
    // outcomes are checked side by side.
    const ScopedTimeZone zone("UTC0");
    EXPECT_EQ(quarn::plat::formatLocalTime("", may1st10am), "");
    const std::string tooLong(40, 'x');
    EXPECT_DEATH((void)quarn::plat::formatLocalTime(tooLong + "%Y" + tooLong, may1st10am),
                 "Failed to evaluate: strftime");
}

} // namespace
