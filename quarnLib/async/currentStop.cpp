/*
 * Joins the global stop with the calling thread's own stops, as a question and as a descriptor
 * that poll can watch. The sleep binds that descriptor before it first asks, so a stop arriving
 * between the question and the poll still ends the wait.
 */
#include "quarnLib/async/currentStop.h"

#include "quarnLib/async/Thread.h"
#include "quarnLib/async/currentThread.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace quarn::async {

bool currentStopWanted() noexcept {
    if (internal::currentThreadOrNull() == nullptr) return globalStopSource().stop_requested();
    return stopRequested();
}

bool bindCurrentStops(StopWake& wake) noexcept {
    if (!wake.bind(globalStopSource().get_token())) return false;
    // An unbound thread must leave here, since the token queries below are fatal without a current
    // Thread.
    if (internal::currentThreadOrNull() == nullptr) return true;
    return wake.bind(currentStopToken()) && wake.bind(internal::getCurrentThread().stopToken());
}

bool sleepUnlessStopped(time::Duration duration) noexcept {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + duration.chrono();
    StopWake wake;
    const bool wakes = bindCurrentStops(wake);
    for (;;) {
        if (currentStopWanted()) return true;
        const Clock::time_point now = Clock::now();
        if (now >= end) return false;
        // Rounded up: with 0.4 ms left a truncated timeout of 0 would make the loop spin until the
        // end.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
        // Without a wake descriptor, look again at least every 100 ms.
        if (!wakes) left = std::min(left, std::chrono::milliseconds(100));
        pollfd p{wakes ? wake.fd() : -1, POLLIN, 0};
        const int timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1000));
        if (::poll(&p, 1, timeout) < 0 && errno != EINTR) return currentStopWanted();
    }
}

} // namespace quarn::async
