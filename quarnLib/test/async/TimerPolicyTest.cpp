#include "quarnLib/async/internal/timerPolicy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <limits>

namespace quarn::async::internal {
namespace {

using namespace std::chrono_literals;
using time::Duration;

TEST(TimerPolicyTest, BackOffDoublesPerRetryAndSaturatesAtTheCap) {
    struct Case {
        Duration delay;
        std::uint32_t retries;
        Duration cap;
        Duration expected;
    };
    const Duration maxNs = Duration::fromNanoseconds(std::numeric_limits<std::int64_t>::max());
    const Case cases[] = {
        {1s, 0, 60s, 1s},   {1s, 1, 60s, 2s},   {1s, 2, 60s, 4s},   {1s, 3, 60s, 8s},
        {1s, 4, 60s, 16s},  {1s, 5, 60s, 32s},  {1s, 6, 60s, 60s},  {1s, 7, 60s, 60s},
        // Shifts that would leave 64 bits saturate instead of wrapping.
        {1s, 62, maxNs, maxNs}, {1s, 63, 60s, 60s}, {1s, 64, 60s, 60s},
        {1s, std::numeric_limits<std::uint32_t>::max(), 24h, 24h},
        {Duration::fromNanoseconds(1), 62, maxNs, Duration::fromNanoseconds(std::int64_t{1} << 62)},
        {Duration::fromNanoseconds(3), 62, maxNs, maxNs},
        // A delay of zero stays zero: retries follow at once.
        {0s, 0, 60s, 0s},   {0s, 40, 60s, 0s},  {0s, 100, 60s, 0s},
        {-1s, 3, 60s, -1s},
    };
    for (const Case& c : cases)
        EXPECT_EQ(backOffDelay(c.delay, c.retries, c.cap), c.expected)
            << c.delay.count() << "ns << " << c.retries << " cap " << c.cap.count();
}

TEST(TimerPolicyTest, JitterSpreadsByTheClampedFraction) {
    struct Case {
        double jitter;
        double unit;
        Duration expected;
    };
    const Case cases[] = {
        {0.0, 0.9, 10s},                                  // switched off
        {-0.5, 0.0, 10s},                                 // negative behaves as 0
        {std::numeric_limits<double>::quiet_NaN(), 0.0, 10s},
        {0.05, 0.0, 9500ms},                              // lower edge, included
        {0.05, 0.5, 10s},                                 // middle
        {0.05, 0.75, 10250ms},
        {1.0, 0.0, 0s},
        {2.0, 0.0, 0s},                                   // above 1 behaves as 1
        {2.0, 0.75, 15s},
    };
    // Within one nanosecond: the products are taken in floating point.
    for (const Case& c : cases)
        EXPECT_LE(std::llabs(jitterDelay(10s, c.jitter, c.unit).count() - c.expected.count()), 1)
            << c.jitter << " at " << c.unit;
    // The spread is truncated toward zero on both sides.
    EXPECT_EQ(jitterDelay(Duration::fromNanoseconds(10), 0.05, 0.0), Duration::fromNanoseconds(10));
    EXPECT_EQ(jitterDelay(Duration::fromNanoseconds(10), 0.05, 0.999), Duration::fromNanoseconds(10));
}

TEST(TimerPolicyTest, DrawnSpreadStaysWithinFivePercentOverManyDraws) {
    const Duration d = 10s;
    Duration lowest = d, highest = d;
    for (int i = 0; i < 100000; ++i) {
        const double u = drawUnit();
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
        const Duration j = jitterDelay(d, 0.05, u);
        ASSERT_GE(j, 9500ms);
        ASSERT_LT(j, 10500ms);
        lowest = std::min(lowest, j);
        highest = std::max(highest, j);
    }
    // The draws cover the range rather than sticking to one spot.
    EXPECT_LT(lowest, 9550ms);
    EXPECT_GT(highest, 10450ms);
}

} // namespace
} // namespace quarn::async::internal
