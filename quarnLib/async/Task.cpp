#include "quarnLib/async/Task.h"

#include "quarnLib/async/internal/TaskContext.h"
#include "quarnLib/async/wait.h"
#include "quarnLib/error/guard.h"

#include <exception>
#include <source_location>

namespace quarn::async {

namespace {

/// Waits without a stop token until the context has completed; returns its result.
Error joinContext(internal::TaskContext& ctx) {
    auto lock = ctx.conditionMutex.lock();
    waitUntil(ctx.conditionMutex, lock, [&] { return ctx.state == TaskState::Completed; });
    return ctx.error;
}

} // namespace

Task& Task::operator=(Task&& other) noexcept {
    if (this != &other) {
        release();
        context_ = std::move(other.context_);
    }
    return *this;
}

Task::~Task() { release(); }

Error Task::join() noexcept {
    return guarded([&]() -> Error {
        if (!context_) return Error(std::source_location::current());
        return joinContext(*context_);
    });
}

Error Task::stop() noexcept {
    cancel();
    return join();
}

void Task::cancel() noexcept {
    if (context_) context_->stopSource.request_stop();
}

void Task::release() noexcept {
    auto context = std::move(context_);
    if (!context) return;
    try {
        auto& ctx = *context;
        auto lock = ctx.conditionMutex.lock();
        // A pending task is waited for until the executor has begun or completed it.
        waitUntil(ctx.conditionMutex, lock, [&] { return ctx.state != TaskState::Init; });
        if (ctx.state == TaskState::Executing && ctx.runnerThreadId != internal::currentThreadId()) {
            ctx.stopSource.request_stop();
            waitUntil(ctx.conditionMutex, lock, [&] { return ctx.state == TaskState::Completed; });
        }
    } catch (const std::exception&) {
        // Only a failing lock can get here; the reference is dropped all the same.
    }
}

} // namespace quarn::async
