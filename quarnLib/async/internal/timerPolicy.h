#pragma once
// The arithmetic of timer retry delays, as pure functions.

#include "quarnLib/time/Duration.h"

#include <cstdint>

namespace quarn::async::internal {

/// `delay` doubled `retries` times (delay << retries), no more than `maxBackOff`;
/// a product that would not fit 64 bits gives `maxBackOff`. A delay of zero or
/// less is returned as it is.
time::Duration backOffDelay(time::Duration delay, std::uint32_t retries, time::Duration maxBackOff) noexcept;

/// `delay` spread by the fraction `jitter` (limited to [0, 1]; NaN counts as 0)
/// using `unit` in [0, 1): delay + trunc(delay * (2 * j * unit - j)). A fraction of
/// 0 returns `delay` unchanged.
time::Duration jitterDelay(time::Duration delay, double jitter, double unit) noexcept;

/// A uniform value in [0, 1) from two draws a, b of the calling thread's mt19937
/// (seeded once per thread from std::random_device): (a + b * 2^32) / 2^64.
double drawUnit() noexcept;

} // namespace quarn::async::internal
