#pragma once
// quarn::async::TaskExecutor: runs named one-shot tasks on the threads of a
// ThreadPool.
//
// `init` reserves one pool thread for the executor's service loop, so an
// executor over a pool of N threads runs at most N-1 tasks at a time. `start`
// queues a task; the service loop takes queued tasks in order and waits for a
// free pool thread for each. `tryStart` bypasses the queue: a pool thread must
// become free within the given wait or the start fails. Both return a Task
// handle (see Task.h).
//
// Inside a task, quarn::async::stopRequested() reports the stop requests made
// for that task (Task::stop/cancel/release, deinit). A callback that throws ends
// the task with the Error made from the exception (any exception: one that is
// not a std::exception gives StdException "Unknown exception").
//
// `deinit` (also run by the destructor) stops the service loop, completes the
// queued tasks with StopRequested "Task excecutor shutdown" without running
// them, asks the running tasks to stop and waits for them. `init` may run again
// afterwards. The pool must outlive the executor. Diagnostics go to the log
// topic TaskExecutor.

#include "quarnLib/async/BlockingQueue.h"
#include "quarnLib/async/ConditionMutex.h"
#include "quarnLib/async/Task.h"
#include "quarnLib/async/TaskState.h"
#include "quarnLib/async/ThreadPool.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/time/Duration.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <source_location>

namespace quarn::async {

namespace internal {
struct TaskContext;
} // namespace internal

class TaskExecutor {
public:
    TaskExecutor(string::Str name, ThreadPool& pool);
    TaskExecutor(const TaskExecutor&) = delete;
    TaskExecutor& operator=(const TaskExecutor&) = delete;
    /// Runs deinit.
    ~TaskExecutor();

    /// Reserves the service loop's pool thread. AlreadyInitialized when initialised;
    /// the pool's error when it gives no thread.
    Error init() noexcept;
    /// Queues a task. NotInitialized "Task executor was shutdown" when not
    /// initialised; Cancelled "Queue was cancelled" when the calling thread's stop
    /// was requested.
    ErrorOr<Task> start(string::Str name, std::function<void()> fn,
                        const std::source_location& location = std::source_location::current()) noexcept;
    /// Starts a task on a pool thread that must be free within `maxWait`.
    /// TryFail "Exceeded maximum wait time <maxWait>" when the executor's lock is not
    /// taken in time or no time is left; NotInitialized as start; else the pool's error.
    ErrorOr<Task> tryStart(string::Str name, const time::Duration& maxWait, std::function<void()> fn,
                           const std::source_location& location = std::source_location::current()) noexcept;
    /// Shuts down (see the class comment); `location` becomes the location of the
    /// error given to queued tasks. A second deinit does nothing.
    void deinit(const std::source_location& location = std::source_location::current()) noexcept;

    const string::Str& name() const noexcept { return name_; }

private:
    using ContextPtr = std::shared_ptr<internal::TaskContext>;
    struct BodyGuard;

    void serviceLoop();
    void executeContext(ContextPtr ctx);
    void beginContext(const ContextPtr& ctx);
    void completeContext(const ContextPtr& ctx, std::optional<Error> error);
    void setContextState(const ContextPtr& ctx, TaskState state,
                         const std::source_location& location = std::source_location::current()) const;
    /// The reservation body of a task: runs executeContext, and completes the task
    /// when the pool drops the body without running it.
    std::function<void()> makeBody(const ContextPtr& ctx);
    /// Stores the pool's answer in the context and begins or completes the task.
    void handOver(const ContextPtr& ctx, ErrorOr<ThreadPool::Reservation> reservation);
    void finishStarting();

    /// The lock and condition of the executor, its queue and all its tasks.
    std::shared_ptr<ConditionMutex> conditionMutex_;
    bool initialized_ = false;
    Queue<ContextPtr> pending_;
    std::set<ContextPtr> executing_;
    string::Str name_;
    ThreadPool& pool_;
    std::optional<ErrorOr<ThreadPool::Reservation>> serviceThread_;
    /// Tasks being handed to a pool thread: in neither pending_ nor executing_.
    std::uint32_t startingCount_ = 0;
};

} // namespace quarn::async
