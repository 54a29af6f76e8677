#pragma once
// quarn::async::TimerClock: the time a TimerExecutor schedules its timers by.
//
// An executor reads the time through its clock and, on a real-time clock, sleeps
// until the earliest next call. The default is the steady clock
// (steadyTimerClock). ManualTimerClock (async/ManualTimerClock.h) stands still
// until it is moved on, so that schedules can be checked without waiting for
// them: an executor on a clock that is not real time sleeps until the clock
// wakes it, which it does each time its time moves.

#include <chrono>
#include <functional>

namespace quarn::async {

class TimerClock {
public:
    /// Times of every clock are steady-clock time points, so that a schedule
    /// reads the same whichever clock it was made on.
    using TimePoint = std::chrono::steady_clock::time_point;
    /// Wakes one executor's service loop; does not throw.
    using Wake = std::function<void()>;

    TimerClock() = default;
    TimerClock(const TimerClock&) = delete;
    TimerClock& operator=(const TimerClock&) = delete;
    virtual ~TimerClock() = default;

    virtual TimePoint now() const noexcept = 0;

    /// true: time passes by itself and an executor may sleep until a deadline;
    /// false: time moves only when the clock is moved, and the clock wakes its
    /// subscribers then.
    virtual bool realTime() const noexcept = 0;

    /// Registers `wake` under `key` until unsubscribe; a clock that is real time
    /// keeps nothing.
    virtual void subscribe(const void* key, Wake wake) = 0;
    virtual void unsubscribe(const void* key) noexcept = 0;
};

/// The steady clock, shared by every executor that is given no other clock.
TimerClock& steadyTimerClock() noexcept;

} // namespace quarn::async
