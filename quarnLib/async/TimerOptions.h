#pragma once
// quarn::async::TimerOptions: the schedule policy of one timer, copied into the
// timer when it is started.

#include "quarnLib/time/Duration.h"

#include <chrono>
#include <cstdint>
#include <optional>

namespace quarn::async {

struct TimerOptions {
    /// true: the first call comes one delay after the timer is first scheduled;
    /// false: at that moment.
    bool delayFirstCall = false;
    /// true: a successful call stops the timer.
    bool stopOnSuccess = false;
    /// After a call: stop once this much time has passed since the first call began.
    std::optional<time::Duration> maxDuration;
    /// After a call: stop once this many calls have been made.
    std::optional<std::uint32_t> maxCallCount;
    /// After a failed call: stop once this many retries have been made (all retries
    /// of the timer's life count).
    std::optional<std::uint32_t> maxRetryCount;
    /// Retry delays double with every retry, up to maxBackOff.
    bool backOff = true;
    time::Duration maxBackOff = time::Duration(std::chrono::hours(24));
    /// Set: a due call waits at most 10 ms for a pool thread and is put off by this
    /// interval when none is free. Empty: the call waits for a pool thread.
    std::optional<time::Duration> deferIfNoThread;
    /// Fraction of random spread of a retry delay (limited to [0, 1]; 0 is none).
    double jitter = 0.05;
    /// false: the first failed call stops the timer.
    bool retryMode = true;
};

} // namespace quarn::async
