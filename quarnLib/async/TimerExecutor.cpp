/*
 * Drives timers through their states with one service loop on a pool thread, while other pool
 * threads make the calls. Each pass of the loop schedules or stops timers under the shared lock
 * and collects the due ones, which are submitted to the pool after the lock is dropped. The end of
 * a call sets Completed and notifies, and the loop then picks the next time or stops the timer.
 * All contexts share one lock and condition, whose generation tells the loop whether anything
 * changed since it last looked. init must succeed before start accepts timers, and deinit lets
 * them settle before it ends the loop.
 */
#include "quarnLib/async/TimerExecutor.h"

#include "quarnLib/async/currentThread.h"
#include "quarnLib/async/internal/TimerContext.h"
#include "quarnLib/async/internal/timerPolicy.h"
#include "quarnLib/async/wait.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/error/fatality.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/toString.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

// Writes one record on the TimerExecutor topic; the message is built only when
// the topic is enabled.
#define QUARN_TIMER_LOG(...) QUARN_LOG(::quarn::log::Topic::TimerExecutor, __VA_ARGS__)

namespace quarn::async {

namespace {

using State = TimerState;
using internal::TimerContext;

// Bounds how long tryAllocate may wait for the lock of the pool's free list; it is not a wait for
// a free slot.
constexpr auto deferWait = std::chrono::milliseconds(10);

// Completed counts as settled because its call is over. Started and Pending do not: the loop, or
// stopUnserved in its place, must first move them to Stopped.
bool settledState(State s) noexcept { return s == State::Stopped || s == State::Completed; }

[[noreturn]] void fatal(const string::Str& message,
                        const std::source_location& at = std::source_location::current()) noexcept {
    error::fatality(message, at);
}

} // namespace

/// One call of a timer handed to the pool; guarded by the context's lock.
struct TimerExecutor::Call {
    bool entered = false;    ///< the pool thread began the call
    bool dropped = false;    ///< the pool let the call go without running it
    bool handedOver = false; ///< the call's context was set Executing for it
};

/// Owned by the work handed to the pool. A pool thread that sees a stop first
/// drops the work unrun; the timer would then stay Executing, and deinit (the
/// orderly stop of whatever owns the executor) would wait for it forever. The
/// guard completes such a call with StopRequested instead, or, before the
/// hand-over, leaves that to submitContext.
struct TimerExecutor::CallGuard {
    CallGuard(TimerExecutor& owner, Ctx context, std::shared_ptr<Call> c) noexcept
        : executor(&owner), ctx(std::move(context)), call(std::move(c)) {}
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;

    ~CallGuard() {
        try {
            auto lock = ctx->cm.lock();
            if (call->entered) return;
            // dropped and handedOver are both written under the context's lock, so one side alone
            // completes an unrun call: submitContext if it finds dropped set, this guard if the
            // hand-over came first.
            call->dropped = true;
            if (!call->handedOver || ctx->state.load() != State::Executing) return;
            QUARN_TIMER_LOG("Timer call dropped by its pool thread, completing", ctx->name);
            executor->completeContext(lock, *ctx, Error(error::Code::StopRequested, string::Str()),
                                      std::source_location::current());
        } catch (const std::exception&) {
            // Only a failing lock can get here.
        }
    }

    TimerExecutor* executor;
    Ctx ctx;
    std::shared_ptr<Call> call;
};

/// Owned by the service loop's work. A pool thread that sees the process-wide
/// stop before running it drops it; no one would then stop the timers, and deinit
/// would wait for them forever. The guard tells deinit that the loop is gone.
struct TimerExecutor::LoopGuard {
    // Holds shared ownership of the lock and the flag, not a pointer to the executor, so the work
    // may be destroyed at whatever time the pool lets go of it.
    LoopGuard(std::shared_ptr<ConditionMutex> m, std::shared_ptr<bool> g) noexcept : cm(std::move(m)), gone(std::move(g)) {}
    LoopGuard(const LoopGuard&) = delete;
    LoopGuard& operator=(const LoopGuard&) = delete;

    ~LoopGuard() {
        try {
            // Runs on a normal end of the loop too. The notify makes a deinit that is already
            // waiting test its condition again and see the flag.
            auto lock = cm->lock();
            *gone = true;
            cm->notifyAll();
        } catch (const std::exception&) {
            // Only a failing lock can get here.
        }
    }

    std::shared_ptr<ConditionMutex> cm;
    std::shared_ptr<bool> gone;
};

TimerExecutor::TimerExecutor(string::Str name, ThreadPool& pool)
    : TimerExecutor(std::move(name), pool, steadyTimerClock()) {}

// The pool and the clock are held by reference and must outlive the executor.
TimerExecutor::TimerExecutor(string::Str name, ThreadPool& pool, TimerClock& clock)
    : cm_(std::make_shared<ConditionMutex>()), name_(std::move(name)), pool_(pool), clock_(clock) {}

// Blocks until running callbacks have returned; after an earlier deinit, or without a successful
// init, it returns at once.
TimerExecutor::~TimerExecutor() { deinit(); }

Error TimerExecutor::init() noexcept {
    return guarded([&]() -> Error {
        // A new flag for each init keeps the guard of an earlier loop from marking this one as
        // gone.
        loopGone_ = std::make_shared<bool>(false);
        auto reservation = pool_.allocate(
            [this, guard = std::make_shared<LoopGuard>(cm_, loopGone_)] {
                // The guard outlives the loop; the work is destroyed by the pool.
                serviceLoop();
            },
            name_);
        const bool ok = reservation.hasValue();
        Error failure = ok ? Error() : reservation.error();
        serviceReservation_.emplace(std::move(reservation));
        if (!ok) return failure;
        // The wake holds the lock and condition, not the executor.
        clock_.subscribe(this, [cm = cm_] { cm->notifyAll(); });
        // Set last, so that registerContext refuses timers until the loop has its slot and the
        // clock can wake it.
        auto lock = cm_->lock();
        initialised_ = true;
        return Error();
    });
}

ErrorOr<Timer> TimerExecutor::start(string::Str name, time::Duration delay, Callback callback, TimerOptions options,
                                    const std::source_location& location) noexcept {
    return guarded([&]() -> ErrorOr<Timer> {
        const std::uint64_t id = ++lastId_;
        auto ctx = std::make_shared<TimerContext>(cm_, id, std::move(name), std::move(callback), delay, options,
                                                  location);
        // Written before registration without the lock, since no other thread can reach the
        // context yet.
        ctx->lastCompletion = clock_.now();
        if (Error e = registerContext(ctx); e.failed()) return e;
        return Timer(std::move(ctx));
    });
}

Error TimerExecutor::registerContext(const Ctx& ctx) {
    auto lock = cm_->lock();
    // Tested under the same lock in which deinit clears the flag: a timer is either in the map
    // when deinit requests the stops, or it is refused here.
    if (!initialised_) return makeError(error::Code::NotInitialized, string::Str("TimerExecutor shutdown"));
    contexts_.try_emplace(ctx->id, ctx);
    QUARN_TIMER_LOG("Registered new context", ctx->name);
    cm_->notifyAll();
    return Error();
}

// Sleeps only if the generation did not move during a whole pass. Say c is 7 and the pass
// schedules a new timer, whose notify makes it 8: n differs from c, so the loop takes 8 and runs
// again. That pass changes nothing, n equals c, and the loop sleeps until the earliest call or the
// next notify.
void TimerExecutor::serviceLoop() {
    internal::Condition& condition = cm_->condition();
    const std::stop_token token = currentStopToken();
    std::int32_t c = condition.generation.load();
    // The process-wide stop is left out so that the loop lives on to move cancelled timers to
    // Stopped; deinit requests the stop that ends it once they have settled.
    while (!stopRequested(internal::IgnoreGlobalStop{})) {
        std::vector<Ctx> due;
        const auto earliest = processContexts(due);
        if (!due.empty()) {
            // Submitted without the lock: allocate may wait for a free slot, and a running call
            // needs this lock to complete and give its slot back.
            for (const Ctx& ctx : due) submitContext(ctx);
            // earliest is out of date after submitting, for instance when a timer was deferred to
            // a new time, so another pass comes before any sleep.
            continue;
        }
        auto lock = cm_->lock();
        const std::int32_t n = condition.generation.load();
        if (n == c) {
            auto notified = [&] { return condition.generation.load() != c; };
            // These three fields are published under the lock for idle, which compares the
            // generation to notice a wake that the loop has not yet acted on.
            asleep_ = true;
            asleepGeneration_ = n;
            asleepUntil_ = earliest;
            // On a clock that is not real time the deadline means nothing to a sleeping thread, so
            // the loop waits for the notify that the clock's wake sends.
            if (earliest && clock_.realTime()) {
                QUARN_TIMER_LOG("Waking up in", *earliest);
                waitUntil(*cm_, lock, *earliest, notified, token);
            } else {
                QUARN_TIMER_LOG("Sleeping till next service request");
                waitUntil(*cm_, lock, notified, token);
            }
            asleep_ = false;
        }
        // n was read before the coming pass, so a later notify, including one that ended the
        // sleep, makes the next comparison differ and brings one more pass.
        c = n;
    }
}

// Holds the lock for the whole pass and returns the earliest call time among the timers that are
// not due yet, or nothing if there is none. Due timers stay Pending until submitContext hands them
// over.
std::optional<TimerExecutor::SteadyTime> TimerExecutor::processContexts(std::vector<Ctx>& due) {
    auto lock = cm_->lock();
    QUARN_TIMER_LOG("Processing", static_cast<std::uint64_t>(contexts_.size()), "timers");
    std::optional<SteadyTime> earliest;
    for (auto it = contexts_.begin(); it != contexts_.end();) {
        TimerContext& ctx = *it->second;
        const auto now = clock_.now();
        const State state = ctx.state.load();
        switch (state) {
        case State::Executing:
        // A Stopped timer stays in the map until its handle releases it or deinit clears the map.
        case State::Stopped:
            ++it;
            continue;
        case State::Released:
            it = contexts_.erase(it);
            cm_->notifyAll();
            continue;
        case State::Started:
        case State::Completed:
            calculateNextServiceTime(lock, ctx, now);
            break;
        case State::Pending:
            break;
        default:
            fatal(toMessage("Corrupt context state", static_cast<std::int32_t>(state)));
        }
        if (ctx.state.load() == State::Pending) {
            // The timer is already Pending here, so a re-trigger only replaces its call time; the
            // state change to the same state does nothing.
            if (ctx.retrigger) {
                QUARN_TIMER_LOG("Re-trigger requested in", *ctx.retrigger, "for timer", ctx.name);
                calculateNextServiceTime(lock, ctx, now);
            }
            // Comes after the re-trigger so that a requested stop wins over it.
            if (ctx.stop.stop_requested()) setContextState(lock, ctx, State::Stopped, true, std::source_location::current());
        }
        if (ctx.state.load() == State::Pending) {
            // A time equal to now is due. A manual clock moved exactly onto the deadline may stand
            // still there, and a strict comparison would then leave the timer waiting.
            if (ctx.nextCallTime <= now) {
                QUARN_TIMER_LOG("Timer added to submit list", ctx.name);
                due.push_back(it->second);
            } else {
                QUARN_TIMER_LOG("Timer next call time is", ctx.name, ctx.nextCallTime);
                if (!earliest || ctx.nextCallTime < *earliest) earliest = ctx.nextCallTime;
            }
        }
        ++it;
    }
    return earliest;
}

// Decides what follows for a timer that is new, completed or re-triggered: it becomes Pending with
// a call time, or Stopped with no value returned. The order of the tests sets their priority, and
// the caller must hold the lock.
std::optional<TimerExecutor::SteadyTime> TimerExecutor::calculateNextServiceTime(Lock& lock, TimerContext& ctx,
                                                                                 SteadyTime now) {
    const auto here = std::source_location::current();
    auto stop = [&]() -> std::optional<SteadyTime> {
        setContextState(lock, ctx, State::Stopped, true, here);
        return std::nullopt;
    };
    auto schedule = [&](SteadyTime at) {
        ctx.nextCallTime = at;
        setContextState(lock, ctx, State::Pending, true, here);
    };
    const TimerOptions& o = ctx.options;

    // Comes before the limits, so a re-trigger earns another call even where the policy would
    // stop. With maxCallCount 3 and three calls made, a re-trigger of 5 s still schedules a fourth
    // call at now + 5 s.
    if (ctx.retrigger) {
        const time::Duration in = *ctx.retrigger;
        ctx.retrigger.reset();
        schedule(now + in.chrono());
        QUARN_TIMER_LOG("Calculated next re-Trigger request time at", ctx.nextCallTime - now, "from now for timer",
                        ctx.name);
        return ctx.nextCallTime;
    }
    if (ctx.stop.stop_requested()) return stop();
    // Only a Started timer gets past this point without being Completed, because a Pending one
    // comes here just for a re-trigger, handled above.
    if (ctx.state.load() != State::Completed) {
        ctx.callCount = 0;
        ctx.failureCount = 0;
        ctx.successCount = 0;
        ctx.retryCount = 0;
        schedule(o.delayFirstCall ? now + ctx.delay.chrono() : now);
        QUARN_TIMER_LOG("First call for timer", ctx.name, "in", ctx.nextCallTime - now);
        return ctx.nextCallTime;
    }
    // Counts calls that executeContext began. A submission that failed or was dropped by the pool
    // raises failureCount but uses up none of this limit.
    if (o.maxCallCount && ctx.callCount.load() >= *o.maxCallCount) {
        QUARN_TIMER_LOG("Timer", ctx.name, "stopped due to max call count", o.maxCallCount);
        return stop();
    }
    // Measured from the start of the first call and tested only between calls, so a running
    // callback is not cut short by it.
    if (o.maxDuration && ctx.firstExecution && time::Duration(now - *ctx.firstExecution) >= *o.maxDuration) {
        QUARN_TIMER_LOG("Timer", ctx.name, "stopped due to max duration", o.maxDuration);
        return stop();
    }
    if (ctx.result.failed()) {
        if (!o.retryMode) {
            QUARN_TIMER_LOG("Timer", ctx.name, "stopped due to failure and retry mode disabled", ctx.result);
            return stop();
        }
        // With maxRetryCount 2 the first two failures raise retryCount to 1 and 2, and the third
        // finds 2 >= 2 and stops the timer. A success in between leaves the count as it is.
        if (o.maxRetryCount && ctx.retryCount.load() >= *o.maxRetryCount) {
            QUARN_TIMER_LOG("Timer", ctx.name, "stopped due to failure and maxRetryCount met", ctx.result,
                            o.maxRetryCount, ctx.retryCount);
            return stop();
        }
        time::Duration d = ctx.delay;
        // Uses the count before it is raised, so the first retry backs off with 0. Jitter is then
        // applied to the delay that back-off produced.
        if (o.backOff) d = internal::backOffDelay(d, ctx.retryCount.load(), o.maxBackOff);
        if (o.jitter != 0.0) d = internal::jitterDelay(d, o.jitter, internal::drawUnit());
        // Stays at the maximum instead of wrapping to 0, which would start the back-off and the
        // retry limit afresh.
        if (ctx.retryCount.load() != std::numeric_limits<std::uint32_t>::max()) ++ctx.retryCount;
        schedule(ctx.lastCompletion + d.chrono());
        QUARN_TIMER_LOG("Next retry", toString("#", ctx.retryCount), "for timer", ctx.name, "in",
                        ctx.nextCallTime - now);
        return ctx.nextCallTime;
    }
    if (o.stopOnSuccess) {
        QUARN_TIMER_LOG("Timer", ctx.name, "stopped after successful execution due to stopOnSuccess");
        return stop();
    }
    // The delay runs from the end of the last call, not from its start: a callback that takes 2 s
    // with a delay of 5 s starts every 7 s or a little later. A time already past makes the timer
    // due in this same pass.
    schedule(ctx.lastCompletion + ctx.delay.chrono());
    QUARN_TIMER_LOG("Next call", toString("#", ctx.callCount), "for timer", ctx.name, "in", ctx.nextCallTime - now);
    return ctx.nextCallTime;
}

// Hands one due timer to the pool and, under the lock, settles what became of it meanwhile.
// Returns false only when the timer was deferred and stays Pending; otherwise it is Executing,
// Completed with a failure, or was changed by someone else.
bool TimerExecutor::submitContext(const Ctx& ctxPtr) {
    TimerContext& ctx = *ctxPtr;
    QUARN_TIMER_LOG("Submitting", ctx.name);
    // The options never change after creation: read without the lock.
    const std::optional<time::Duration> defer = ctx.options.deferIfNoThread;
    auto call = std::make_shared<Call>();
    // The work alone owns the guard: its destruction is the end of the call.
    auto work = [guard = std::make_shared<CallGuard>(*this, ctxPtr, call)] {
        {
            auto lock = guard->ctx->cm.lock();
            // From here on executeContext answers for completing the call, and the guard's
            // destructor leaves it alone.
            guard->call->entered = true;
        }
        guard->executor->executeContext(guard->ctx);
    };
    const string::Str workName = toStringDelimiter<'_'>(name_, ctx.name);
    // Without deferIfNoThread this can hold up the whole loop, and with it the other timers, until
    // a slot is free.
    ErrorOr<ThreadPool::Reservation> reservation =
        defer ? pool_.tryAllocate(std::move(work), workName, time::Duration(deferWait))
              : pool_.allocate(std::move(work), workName);

    // Declared after the reservation and so released before it: a reservation still held on return
    // is stopped and joined by its destructor without this lock.
    auto lock = cm_->lock();
    if (reservation.hasValue() && call->dropped) {
        // Its thread saw a stop and let the call go unrun: a failed call.
        QUARN_TIMER_LOG("Timer call dropped by its pool thread", ctx.name);
        if (ctx.state.load() != State::Pending) return true;
        ctx.failureCount++;
        ctx.result = Error(error::Code::StopRequested, string::Str());
        ctx.lastCompletion = clock_.now();
        // Forced, because setContextState otherwise ignores a change from Pending to Completed.
        // The next pass then retries or stops the timer by its policy.
        setContextState(lock, ctx, State::Completed, true, std::source_location::current(), true);
        return true;
    }
    if (reservation.hasValue()) {
        QUARN_TIMER_LOG("Successfully allocated pool thread for", ctx.name);
        if (ctx.state.load() != State::Pending) {
            // Released by its handle while the allocation waited: the work sees
            // that and returns without a call.
            reservation.value().detach();
            cm_->notifyAll();
            return true;
        }
        // The reservation is stored before the state becomes Executing, since completeContext
        // detaches it and a join inside the callback reads its thread id. The pool thread cannot
        // see the steps in between, as the lock is held throughout.
        ctx.reservation.emplace(std::move(reservation));
        call->handedOver = true;
        beginContext(lock, ctx);
        return true;
    }
    const Error failure = reservation.error();
    QUARN_TIMER_LOG("Failed to allocate pool thread for", ctx.name, failure);
    if (failure.is(error::Code::TryFail) && defer) {
        // Not a failure: the counters and the result stay as they were, and the timer comes up
        // again after the deferral.
        ctx.nextCallTime = clock_.now() + defer->chrono();
        QUARN_TIMER_LOG("No thread available deferring timer executing at", ctx.name, ctx.nextCallTime);
        return false;
    }
    if (ctx.state.load() != State::Pending) return true;
    // A failed call: its completion hands the timer to the policy, which retries
    // with back-off instead of submitting it again at once.
    ctx.failureCount++;
    ctx.result = failure;
    QUARN_TIMER_LOG("Timer", ctx.name, "errored", ctx.result, ctx.state);
    ctx.lastCompletion = clock_.now();
    setContextState(lock, ctx, State::Completed, true, std::source_location::current(), true);
    return true;
}

void TimerExecutor::beginContext(Lock& lock, TimerContext& ctx) {
    QUARN_TIMER_LOG("Timer begin", ctx.name);
    setContextState(lock, ctx, State::Executing, true, std::source_location::current());
}

// Runs on the pool thread and makes one call, from the wait for the hand-over to completion. The
// callback alone runs without the lock.
void TimerExecutor::executeContext(const Ctx& ctxPtr) {
    TimerContext& ctx = *ctxPtr;
    auto lock = ctx.cm.lock();
    // The pool may start the work before submitContext has stored the reservation, when the state
    // is still Pending; beginContext ends this wait.
    waitUntil(ctx.cm, lock, [&] {
        const State s = ctx.state.load();
        return s == State::Executing || s == State::Released || s == State::Stopped;
    });
    if (ctx.state.load() != State::Executing) return;
    if (ctx.stop.stop_requested()) {
        QUARN_TIMER_LOG("Timer stop requested flag, skipping execute, completing", ctx.name, ctx.state);
        // The callback is skipped and callCount stays, but the call ends as a failure with
        // StopRequested. The next pass stops the timer, a waiting join returns that code, and
        // Timer::stop turns it into success.
        completeContext(lock, ctx, Error(error::Code::StopRequested, string::Str()), std::source_location::current());
        return;
    }
    QUARN_TIMER_LOG("Timer execute", ctx.name, ctx.state);
    ctx.callCount++;
    if (!ctx.firstExecution) ctx.firstExecution = clock_.now();
    if (!initialised_) {
        completeContext(lock, ctx, Error(error::Code::NotInitialized, string::Str()), std::source_location::current());
        return;
    }

    // Makes the timer's stop source the one the callback sees as its own, so that Timer::cancel
    // reaches code running inside it.
    const auto scope = pushStopScope(ctx.stop.get_token(), toStringDelimiter<'_'>(name_, ctx.name));
    // Raised before the lock is given up, so deinit cannot miss a callback that is about to run,
    // even if its timer is released in the meantime.
    runningCount_++;
    std::optional<Error> failure;
    {
        // Gives up every level of the lock while the callback runs, since all timers of the
        // executor share it. Leaving the block takes it back, also after an exception, so the code
        // below is again under the lock.
        const auto relock = ctx.cm.mutex().unlockAll(true);
        try {
            Error e = ctx.callback();
            // A returned failure is thrown so that it takes the same path as an exception from the
            // callback.
            if (e.failed()) throw e;
        } catch (const std::exception& e) {
            QUARN_TIMER_LOG("Timer threw", ctx.name, ctx.state, e);
            failure = Error::fromStdException(e, std::nullopt, std::source_location::current());
        }
    }
    runningCount_--;
    // deinit waits for the count; the completion below does not notify when the
    // timer was released meanwhile, so the end of the call is announced here.
    cm_->notifyAll();
    completeContext(lock, ctx, std::move(failure), std::source_location::current());
}

// Needs the lock. No error means success. If the handle was released during the call, the counters
// and the result are still updated, but the state stays Released.
void TimerExecutor::completeContext(Lock& lock, TimerContext& ctx, std::optional<Error> error,
                                    const std::source_location& location) {
    // Usually runs on the reservation's own thread, where a join would wait for itself; detaching
    // lets the slot free itself when the work returns.
    if (ctx.reservation && ctx.reservation->hasValue() && ctx.reservation->value().valid())
        ctx.reservation->value().detach();
    if (error) {
        ctx.failureCount++;
        ctx.result = std::move(*error);
        QUARN_TIMER_LOG("Timer", ctx.name, "errored", ctx.result, ctx.state);
    } else {
        ctx.successCount++;
        ctx.result = Error();
        QUARN_TIMER_LOG("Timer", ctx.name, "succeeded", ctx.state);
    }
    ctx.lastCompletion = clock_.now();
    setContextState(lock, ctx, State::Completed, true, location);
}

// The executor's state changes pass through here under the lock. Asking for the current state does
// nothing and notifies no one, an illegal change is fatal, and force lets Completed follow a state
// other than Executing.
void TimerExecutor::setContextState(Lock&, TimerContext& ctx, TimerState requested, bool notify,
                                    const std::source_location& location, bool force) {
    const State current = ctx.state.load();
    if (current == requested) return;
    QUARN_TIMER_LOG("State change requested for timer", ctx.name, "Current:", ctx.state, "Requested:", requested);
    const bool stopping = ctx.stop.stop_requested();
    switch (requested) {
    case State::Started:
        fatal("Executor not allowed to set start state");
    case State::Pending:
        if (current != State::Started && current != State::Completed)
            fatal("Failed to evaluate: ctx->state == State::Started || ctx->state == State::Completed");
        break;
    case State::Executing:
        if (current != State::Pending) fatal("Failed to evaluate: ctx->state == State::Pending");
        break;
    case State::Completed:
        // A callback may release its own timer while it runs; the completion that follows must not
        // undo Released, or the loop would not erase the timer.
        if (current == State::Released) return;
        if (current == State::Pending && !stopping && !force) {
            QUARN_TIMER_LOG("Timer", ctx.name, "state change prevented due to re-trigger");
            return;
        }
        if (current != State::Executing && !stopping && !force)
            fatal(toMessage("Failed to evaluate", "ctx->state == State::Executing || ctx->stop.stop_requested()",
                            "Caller", location, "Attempted to set state:", requested, "current:", ctx.state,
                            ctx.name));
        break;
    case State::Stopped:
        // Started and Pending may go to Stopped only after a stop request; Executing and Completed
        // may do so without one.
        if (!stopping && current != State::Executing && current != State::Completed)
            fatal("Failed to evaluate: ctx->stop.stop_requested() || ctx->state == State::Executing || "
                  "ctx->state == State::Completed");
        break;
    case State::Released:
        break;
    default:
        fatal(toMessage("Corrupt timer state value", static_cast<std::int32_t>(requested)));
    }
    QUARN_TIMER_LOG("Timer", ctx.name, "state change", ctx.state, "=>", requested, "at:", location);
    ctx.state.store(requested);
    // The condition has its own internal lock: notifying while holding ours is safe
    // and keeps a pass over the timers from being interleaved with other changes.
    if (notify) cm_->notifyAll();
}

// Tells whether nothing can happen until time moves or someone acts, with next as the time the
// loop sleeps until, empty if no call is scheduled. Pending timers are allowed, while a Completed
// one or an open re-trigger still needs a pass.
bool TimerExecutor::idle(std::optional<SteadyTime>& next) noexcept {
    next.reset();
    auto lock = cm_->lock();
    if (!initialised_ || !asleep_ || cm_->condition().generation.load() != asleepGeneration_) return false;
    if (runningCount_.load() != 0) return false;
    for (const auto& [id, ctx] : contexts_) {
        const State s = ctx->state.load();
        if (s == State::Executing || s == State::Completed || ctx->retrigger) return false;
    }
    next = asleepUntil_;
    return true;
}

// Stands in for a loop that is gone. The stops must have been requested first, or the change to
// Stopped would be fatal. It does not notify because deinit's wait condition, its only caller,
// reads the states right afterwards.
void TimerExecutor::stopUnserved(Lock& lock, const std::source_location& location) {
    // Every timer's stop was requested: the states the loop would have moved on.
    for (auto& [id, ctx] : contexts_) {
        const State s = ctx->state.load();
        if (s == State::Started || s == State::Pending) setContextState(lock, *ctx, State::Stopped, false, location);
    }
}

void TimerExecutor::deinit(const std::source_location& location) noexcept {
    try {
        std::vector<ThreadPool::Reservation> reservations;
        {
            auto lock = cm_->lock(location);
            if (!initialised_) return;
            // Cleared before the stops are requested, so that no timer can be added after them; a
            // second deinit returns at the test above.
            initialised_ = false;
            clock_.unsubscribe(this);
            QUARN_TIMER_LOG("Executor deinitializing");
            for (auto& [id, ctx] : contexts_) ctx->stop.request_stop();
            cm_->notifyAll();

            // No call may run on when the timers are released: wait for the running
            // callbacks as well as for the timers to settle.
            auto settled = [&] {
                if (loopGone_ && *loopGone_) stopUnserved(lock, location);
                if (runningCount_.load() != 0) return false;
                return std::all_of(contexts_.begin(), contexts_.end(),
                                   [](const auto& e) { return settledState(e.second->state.load()); });
            };
            // Waits without a limit; the interval only sets how often timers that are not settled
            // are reported.
            while (!waitFor(*cm_, lock, time::Duration::fromNanoseconds(stopReportInterval_.load()), settled)) {
                for (auto& [id, ctx] : contexts_)
                    if (!settledState(ctx->state.load()))
                        QUARN_LOG(log::Level::Error, "Timer", ctx->name, ctx->state, "is not stopped yet");
            }

            for (auto& [id, ctx] : contexts_) {
                // Lets a handle that outlives the executor join at once instead of waiting for a
                // loop that no longer runs.
                setContextState(lock, *ctx, State::Released, false, location);
                if (ctx->reservation && ctx->reservation->hasValue() && ctx->reservation->value().valid())
                    reservations.push_back(std::move(ctx->reservation->value()));
            }
        }
        // Joined without the lock: the work of a reservation may need it.
        for (auto& r : reservations) (void)r.join();
        // The loop is stopped only now because the wait above relied on it to move timers to
        // Stopped. stop also joins it, so no pass is under way when the map is cleared.
        if (serviceReservation_ && serviceReservation_->hasValue() && serviceReservation_->value().valid())
            (void)serviceReservation_->value().stop();
        auto lock = cm_->lock(location);
        contexts_.clear();
    } catch (const std::exception& e) {
        error::fatality(toMessage("Timer executor deinit failed", e), std::source_location::current());
    }
}

} // namespace quarn::async
