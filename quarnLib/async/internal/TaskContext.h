#pragma once
// The shared state of one task run by quarn::async::TaskExecutor.
//
// A context is created shared by the start operations and held by the task's
// handle, by the executor (pending queue or executing set) and by the body of
// the task's pool reservation. Every field except `callback` and `stopSource`
// is guarded by the executor's lock, which the context shares together with the
// executor's condition; the context co-owns that lock and condition, so a
// handle may outlive its executor.

#include "quarnLib/async/ConditionMutex.h"
#include "quarnLib/async/TaskState.h"
#include "quarnLib/async/ThreadPool.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/string/Str.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <stop_token>

namespace quarn::async::internal {

struct TaskBase {
    TaskBase(std::shared_ptr<ConditionMutex> owner, string::Str taskName, const std::source_location& at)
        : ownerMutex(std::move(owner)), conditionMutex(*ownerMutex), name(std::move(taskName)), location(at) {}

    TaskBase(const TaskBase&) = delete;
    TaskBase& operator=(const TaskBase&) = delete;

    /// Keeps the executor's lock and condition alive for as long as the context.
    std::shared_ptr<ConditionMutex> ownerMutex;
    /// Shares the executor's lock and condition.
    ConditionMutex conditionMutex;
    string::Str name;
    TaskState state = TaskState::Init;
    /// The task's own stop source; not linked to the starter's token.
    std::stop_source stopSource;
    /// The task's result; no error until the task completes otherwise.
    Error error;
    /// Where the task was started.
    std::source_location location;
    /// Empty until a pool thread was asked for; then the reservation or the pool's error.
    std::optional<ErrorOr<ThreadPool::Reservation>> thread;

    /// OS id of the thread running the callback while it runs; 0 otherwise.
    std::uint32_t runnerThreadId = 0;
    /// The reservation body was entered (executeContext runs or ran).
    bool bodyEntered = false;
    /// The pool dropped the reservation body without running it.
    bool bodyDropped = false;
    /// The pool accepted the body: a body dropped from now on must complete the task.
    bool handedOver = false;
};

struct TaskContext : TaskBase {
    TaskContext(std::shared_ptr<ConditionMutex> owner, string::Str taskName, std::function<void()> fn,
                const std::source_location& at)
        : TaskBase(std::move(owner), std::move(taskName), at), callback(std::move(fn)) {}

    std::function<void()> callback;
};

} // namespace quarn::async::internal
