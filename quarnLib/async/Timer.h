#pragma once
// quarn::async::Timer: the caller's handle on one timer of a TimerExecutor.
//
// A handle is handed on by moving it; a moved-from handle is empty. Destroying a
// handle releases its timer (stops it and lets the executor drop it). A callback
// may use the operations of its own timer's handle; `join` from inside the
// callback returns at once.

#include "quarnLib/error/Error.h"
#include "quarnLib/time/Duration.h"

#include <memory>

namespace quarn::async {

namespace internal {
struct TimerContext;
}

class Timer {
public:
    Timer() noexcept = default;
    explicit Timer(std::shared_ptr<internal::TimerContext> ctx) noexcept : ctx_(std::move(ctx)) {}
    Timer(Timer&& other) noexcept : ctx_(std::move(other.ctx_)) {}
    /// Takes over `other`'s timer. A timer this handle held before is not
    /// released: it goes on until it stops by itself or its executor ends.
    Timer& operator=(Timer&& other) noexcept;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer();

    /// Asks for the next call `delay` after the executor next handles the timer; a
    /// request still pending is replaced. NotInitialized "Attempt to use a moved
    /// timer" on an empty handle; StopRequested "Cannot re-trigger timer stop
    /// requested" once the timer is cancelled.
    Error triggerIn(time::Duration delay) noexcept;
    /// Requests the timer's stop and wakes the executor; does not wait.
    void cancel() noexcept;
    /// Success when the timer is already Stopped or Released (or the handle is
    /// empty); otherwise waits until it is, and returns the result of its last call.
    Error join() noexcept;
    /// cancel, then join; StopRequested from join counts as success.
    Error stop() noexcept;
    /// Stops the timer and marks it Released; later joins return success at once.
    void release() noexcept;

    /// Whether the handle holds a timer.
    bool valid() const noexcept { return ctx_ != nullptr; }

private:
    std::shared_ptr<internal::TimerContext> ctx_;
};

} // namespace quarn::async
