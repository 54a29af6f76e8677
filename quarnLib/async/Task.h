#pragma once
// quarn::async::Task: the starter's handle on a task run by a TaskExecutor.
//
// The handle shares the task's context with the executor. `join` waits for the
// task to complete and returns its result; `stop` and `cancel` ask the task to
// stop (inside the task, quarn::async::stopRequested() reports it); `release`
// (also run by the destructor and by assigning over the handle) waits until a
// pending task has begun or completed and, for a task executing on another
// thread, asks it to stop and waits for it. A task's own callback may drop its
// handle: that returns at once. An empty handle does nothing; its join returns
// no error.

#include "quarnLib/error/Error.h"

#include <memory>

namespace quarn::async {

class TaskExecutor;
class TaskManager;

namespace internal {
struct TaskContext;
} // namespace internal

class Task {
public:
    Task() noexcept = default;
    explicit Task(std::shared_ptr<internal::TaskContext> context) noexcept : context_(std::move(context)) {}
    Task(Task&& other) noexcept = default;
    /// Releases the task held so far, then takes over the other one.
    Task& operator=(Task&& other) noexcept;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task();

    /// Waits until the task has completed and returns its result: no error when the
    /// callback returned, the converted exception when it threw, StopRequested when
    /// it was stopped before it ran, the pool's error when it got no thread.
    Error join() noexcept;
    /// Requests stop of the task, then joins it.
    Error stop() noexcept;
    /// Requests stop of the task without waiting.
    void cancel() noexcept;
    /// See the class comment; the handle is empty afterwards.
    void release() noexcept;

    /// Whether the handle refers to a task.
    bool valid() const noexcept { return context_ != nullptr; }

private:
    friend class TaskManager;

    std::shared_ptr<internal::TaskContext> context_;
};

} // namespace quarn::async
