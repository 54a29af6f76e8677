/*
 * Carries the handle's side of a timer: requests are written into the shared context under its
 * lock, then the condition is notified so that the executor's loop acts on them. stop is cancel
 * followed by join, and release adds the Released state, on which the loop erases the timer.
 */
#include "quarnLib/async/Timer.h"

#include "quarnLib/async/internal/TimerContext.h"
#include "quarnLib/async/wait.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/error/guard.h"

namespace quarn::async {

namespace {

using State = TimerState;

bool isFinal(State s) noexcept { return s == State::Stopped || s == State::Released; }

/// The caller is the pool thread that runs this timer's current call.
bool runsOnCaller(const internal::TimerContext& ctx) noexcept {
    // The thread ids are compared only while Executing with a valid reservation; completeContext
    // detaches it, so the match ends with the call.
    return ctx.state.load() == State::Executing && ctx.reservation && ctx.reservation->hasValue() &&
           ctx.reservation->value().valid() && ctx.reservation->value().threadId() == internal::currentThreadId();
}

} // namespace

Timer& Timer::operator=(Timer&& other) noexcept {
    if (this != &other) ctx_ = std::move(other.ctx_);
    return *this;
}

Timer::~Timer() {
    release();
    ctx_.reset();
}

Error Timer::triggerIn(time::Duration delay) noexcept {
    return guarded([&]() -> Error {
        if (!ctx_) return makeError(error::Code::NotInitialized, string::Str("Attempt to use a moved timer"));
        {
            auto lock = ctx_->cm.lock();
            if (ctx_->stop.stop_requested())
                return makeError(error::Code::StopRequested, string::Str("Cannot re-trigger timer stop requested"));
            ctx_->retrigger = delay;
        }
        ctx_->cm.notifyAll();
        return Error();
    });
}

void Timer::cancel() noexcept {
    if (!ctx_) return;
    {
        auto lock = ctx_->cm.lock();
        ctx_->stop.request_stop();
    }
    ctx_->cm.notifyAll();
}

Error Timer::join() noexcept {
    return guarded([&]() -> Error {
        if (!ctx_) return Error();
        auto lock = ctx_->cm.lock();
        if (isFinal(ctx_->state.load())) return Error();
        internal::TimerContext& ctx = *ctx_;
        // The second condition keeps a callback that joins its own timer from waiting for its own
        // end; it gets the result stored so far, that of the call before.
        waitUntil(ctx.cm, lock, [&] { return isFinal(ctx.state.load()) || runsOnCaller(ctx); });
        return ctx.result;
    });
}

Error Timer::stop() noexcept {
    if (!ctx_) return Error();
    cancel();
    Error result = join();
    if (result.is(error::Code::StopRequested)) return Error();
    return result;
}

void Timer::release() noexcept {
    if (!ctx_) return;
    {
        // stop locks again through cancel and join, so this needs a lock that one thread can take
        // repeatedly.
        auto lock = ctx_->cm.lock();
        (void)stop();
        ctx_->state.store(State::Released);
    }
    ctx_->cm.notifyAll();
}

} // namespace quarn::async
