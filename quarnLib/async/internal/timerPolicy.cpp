/*
 * Computes timer retry delays in nanoseconds: backOffDelay doubles and caps a delay, jitterDelay
 * spreads it, and drawUnit can supply the random unit that the spread needs.
 */
#include "quarnLib/async/internal/timerPolicy.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <cmath>
#include <limits>
#include <random>

namespace quarn::async::internal {

time::Duration backOffDelay(time::Duration delay, std::uint32_t retries, time::Duration maxBackOff) noexcept {
    const std::int64_t d = delay.count();
    if (d <= 0) return delay;
    // Testing d against the maximum shifted right keeps the left shift from overflowing; a count
    // of 63 or more is caught first. With d = 100 and retries = 3 the result is min(800,
    // maxBackOff).
    if (retries >= 63 || d > (std::numeric_limits<std::int64_t>::max() >> retries)) return maxBackOff;
    return std::min(time::Duration::fromNanoseconds(d << retries), maxBackOff);
}

time::Duration jitterDelay(time::Duration delay, double jitter, double unit) noexcept {
    if (!(jitter > 0.0)) return delay; // also NaN
    const double j = std::min(jitter, 1.0);
    const double d = static_cast<double>(delay.count());
    // With jitter 0.5 and a delay of 1000, unit 0 gives -500, 0.5 gives 0 and 0.75 gives +250.
    const double spread = std::trunc(d * (2.0 * j * unit - j));
    return time::Duration::fromNanoseconds(delay.count() + static_cast<std::int64_t>(spread));
}

namespace {
std::uint32_t seedFromDevice() noexcept {
    try {
        return std::random_device{}();
    } catch (const std::exception&) {
        // No device: the clock still differs between threads and runs.
        return static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
}
} // namespace

double drawUnit() noexcept {
    thread_local std::mt19937 engine{seedFromDevice()};
    const double a = static_cast<double>(engine());
    const double b = static_cast<double>(engine());
    const double u = (a + b * 4294967296.0) / 18446744073709551616.0;
    // Rounding to double can reach 1.0 for the largest draws; keep the range half-open.
    return u < 1.0 ? u : std::nextafter(1.0, 0.0);
}

} // namespace quarn::async::internal
