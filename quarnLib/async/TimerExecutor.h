#pragma once
// quarn::async::TimerExecutor: runs the callbacks of many timers on a thread pool.
//
// One service loop, on a reservation of the pool, passes over the timers in the
// order they were started, hands each due timer to a pool reservation of its own
// and sleeps until the earliest next call or until something changes (a timer is
// started, re-triggered, cancelled or released, or a call ends). It never polls.
//
// After each call the timer's TimerOptions decide: the next regular call one
// delay after the end of the call, a retry after a failure (the delay doubled per
// retry up to maxBackOff, spread by the jitter), or a stop when a limit is
// reached. Every operation on the executor and its timers takes the executor's one
// recursive lock; callbacks run without it.
//
// All records go to log topic TimerExecutor, except the level-Error report of a
// timer that deinit keeps waiting for.
//
// Time is read from the executor's TimerClock, the steady clock unless another is
// given; on a clock that is not real time (ManualTimerClock) the service loop
// sleeps until the clock moves or something changes.

#include "quarnLib/async/ConditionMutex.h"
#include "quarnLib/async/ThreadPool.h"
#include "quarnLib/async/Timer.h"
#include "quarnLib/async/TimerClock.h"
#include "quarnLib/async/TimerOptions.h"
#include "quarnLib/async/TimerState.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/time/Duration.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <vector>

namespace quarn::async {

namespace internal {
struct TimerContext;
}

class TimerExecutor {
public:
    using Callback = std::function<Error()>;
    using SteadyTime = std::chrono::steady_clock::time_point;

    /// Inert until init; `pool` must outlive the executor. Runs on the steady clock.
    TimerExecutor(string::Str name, ThreadPool& pool);
    /// The same on `clock`, which must outlive the executor.
    TimerExecutor(string::Str name, ThreadPool& pool, TimerClock& clock);
    TimerExecutor(const TimerExecutor&) = delete;
    TimerExecutor& operator=(const TimerExecutor&) = delete;
    /// deinit.
    ~TimerExecutor();

    /// Starts the service loop on a pool reservation (waiting for a free slot);
    /// the allocation's Error when the pool gives none.
    Error init() noexcept;

    /// Creates, registers and returns a timer named `name`. NotInitialized
    /// "TimerExecutor shutdown" when the executor is not initialised.
    ErrorOr<Timer> start(string::Str name, time::Duration delay, Callback callback, TimerOptions options,
                         const std::source_location& location = std::source_location::current()) noexcept;

    /// Cancels every timer, waits until none is running (reporting the timers it
    /// still waits for at level Error after every stop report interval), releases
    /// them and stops the service loop. Where the service loop never ran (its pool
    /// thread saw the process-wide stop first), deinit stops the timers itself.
    /// Does nothing when not initialised. Must not be called from one of this
    /// executor's callbacks.
    void deinit(const std::source_location& location = std::source_location::current()) noexcept;

    const string::Str& name() const noexcept { return name_; }

    /// The clock the executor schedules by.
    TimerClock& clock() const noexcept { return clock_; }

    /// For tests on a ManualTimerClock: true when the service loop sleeps with no
    /// change waiting for it and no call running or handed to the pool; `next` is
    /// then the earliest next call, empty when no timer waits for one. false
    /// while the executor is not initialised.
    bool idle(std::optional<SteadyTime>& next) noexcept;

    /// Internal setting: how long deinit waits between its reports of timers that
    /// have not stopped (10 s).
    void setStopReportInterval(time::Duration interval) noexcept { stopReportInterval_ = interval.count(); }

private:
    using Ctx = std::shared_ptr<internal::TimerContext>;
    struct Call;
    struct CallGuard;
    struct LoopGuard;

    Error registerContext(const Ctx& ctx);
    void serviceLoop();
    std::optional<SteadyTime> processContexts(std::vector<Ctx>& due);
    std::optional<SteadyTime> calculateNextServiceTime(Lock& lock, internal::TimerContext& ctx, SteadyTime now);
    bool submitContext(const Ctx& ctx);
    void beginContext(Lock& lock, internal::TimerContext& ctx);
    /// deinit's step where the service loop is gone: stops the timers it would
    /// have stopped (those not in a call).
    void stopUnserved(Lock& lock, const std::source_location& location);
    void executeContext(const Ctx& ctx);
    void completeContext(Lock& lock, internal::TimerContext& ctx, std::optional<Error> error,
                         const std::source_location& location);
    /// `force` skips the transition check (a failed allocation completes a
    /// Pending timer so that the policy schedules its retry).
    void setContextState(Lock& lock, internal::TimerContext& ctx, TimerState requested, bool notify,
                         const std::source_location& location, bool force = false);

    /// Shared with every context, so that handles may outlive the executor.
    std::shared_ptr<ConditionMutex> cm_;
    bool initialised_ = false;
    std::atomic<std::uint64_t> lastId_{0};
    std::map<std::uint64_t, Ctx> contexts_;
    std::atomic<std::int32_t> runningCount_{0};
    string::Str name_;
    ThreadPool& pool_;
    TimerClock& clock_;
    /// What the service loop saw when it last went to sleep (guarded by cm_):
    /// whether it sleeps, the condition's generation then and its wake-up time.
    bool asleep_ = false;
    std::int32_t asleepGeneration_ = 0;
    std::optional<SteadyTime> asleepUntil_;
    std::optional<ErrorOr<ThreadPool::Reservation>> serviceReservation_;
    /// The service loop's work is gone: it ended, or its pool thread saw a stop
    /// and dropped it unrun. Shared with that work; guarded by cm_.
    std::shared_ptr<bool> loopGone_;
    std::atomic<std::int64_t> stopReportInterval_{std::chrono::nanoseconds(std::chrono::seconds(10)).count()};
};

} // namespace quarn::async
