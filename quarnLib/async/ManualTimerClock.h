#pragma once
// quarn::async::ManualTimerClock: a clock that moves only when told, for tests of
// schedules.
//
//   ManualTimerClock clock;
//   ThreadPool pool("test");
//   TimerExecutor executor("test", pool, clock);
//   ... start timers ...
//   clock.advanceToNextCall({&executor});  // once every executor is idle, jump to the earliest next call
//
// Its time starts at an arbitrary point well after the steady clock's zero and
// never goes back. Moving it wakes every executor that runs on it.

#include "quarnLib/async/TimerClock.h"
#include "quarnLib/time/Duration.h"

#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>

namespace quarn::async {

class TimerExecutor;

class ManualTimerClock final : public TimerClock {
public:
    /// Time starts at `start`.
    explicit ManualTimerClock(TimePoint start = TimePoint(std::chrono::hours(24)));

    TimePoint now() const noexcept override;
    bool realTime() const noexcept override { return false; }
    void subscribe(const void* key, Wake wake) override;
    void unsubscribe(const void* key) noexcept override;

    /// Moves the time on by `by` (nothing for zero or less) and wakes the executors.
    void advance(time::Duration by);

    /// Waits, in real time and at most `limit`, until each of `executors` is idle
    /// (TimerExecutor::idle), then moves the time to the earliest next call among
    /// them, if that lies ahead. Returns that call time; empty when no timer is due
    /// to run or the executors did not fall idle within `limit`.
    std::optional<TimePoint> advanceToNextCall(std::initializer_list<TimerExecutor*> executors,
                                               time::Duration limit = time::Duration(std::chrono::seconds(30)));

    /// Waits like advanceToNextCall without moving the time; true when all fell idle.
    bool waitIdle(std::initializer_list<TimerExecutor*> executors,
                  time::Duration limit = time::Duration(std::chrono::seconds(30)));

private:
    void wakeAll();

    mutable std::mutex mutex_;
    TimePoint now_;
    std::map<const void*, Wake> subscribers_;
};

} // namespace quarn::async
