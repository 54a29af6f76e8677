/*
 * Provides the default clock, one stateless object that ignores subscriptions because executors on
 * it sleep until a deadline and need no wake from it.
 */
#include "quarnLib/async/TimerClock.h"

namespace quarn::async {

namespace {

class SteadyTimerClock final : public TimerClock {
public:
    TimePoint now() const noexcept override { return std::chrono::steady_clock::now(); }
    bool realTime() const noexcept override { return true; }
    void subscribe(const void*, Wake) override {}
    void unsubscribe(const void*) noexcept override {}
};

} // namespace

TimerClock& steadyTimerClock() noexcept {
    static SteadyTimerClock clock;
    return clock;
}

} // namespace quarn::async
