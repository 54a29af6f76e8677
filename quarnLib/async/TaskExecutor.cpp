/*
 * Runs named tasks on pool threads and tracks each until it completes. start queues a context that
 * serviceLoop later gives a thread; tryStart skips the queue and asks the pool itself within a
 * time limit. Both end in handOver, which marks the context Executing, while the body on the pool
 * thread waits in executeContext for that mark before it calls the callback. completeContext
 * stores the result and wakes the waiters. Queue, contexts and executor share one lock, and
 * shutdown waits on executing_ together with startingCount_.
 */
#include "quarnLib/async/TaskExecutor.h"

#include "quarnLib/async/currentThread.h"
#include "quarnLib/async/internal/TaskContext.h"
#include "quarnLib/async/wait.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/error/fatality.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/string/render.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/util/Scope.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <utility>

namespace quarn::async {

namespace {

/// Writes one record on the TaskExecutor topic; the message is built only when
/// the topic is enabled.
template <class... Pieces>
void logTask(const std::source_location& at, const Pieces&... pieces) noexcept {
    QUARN_LOG_AT(log::Topic::TaskExecutor, at, pieces...);
}

// The default location is that of the call, so the error shows which path completed the task.
Error stopRequestedError(const std::source_location& at = std::source_location::current()) {
    return makeError(error::Code::StopRequested, string::Str(), std::nullopt, at);
}

} // namespace

/// Owned by the reservation body handed to the pool. When the pool drops the body
/// without having run it (its thread saw a stop first), the task would otherwise
/// never complete: the guard completes it with StopRequested.
struct TaskExecutor::BodyGuard {
    BodyGuard(TaskExecutor& owner, ContextPtr context) noexcept : executor(&owner), ctx(std::move(context)) {}
    BodyGuard(const BodyGuard&) = delete;
    BodyGuard& operator=(const BodyGuard&) = delete;

    ~BodyGuard() {
        try {
            auto lock = ctx->conditionMutex.lock();
            // Once the body has been entered, executeContext sees to the completion, so the guard
            // has nothing left to do.
            if (ctx->bodyEntered || ctx->state == TaskState::Completed) return;
            ctx->bodyDropped = true;
            // Before the hand-over, the starter sees the drop and completes the task.
            if (!ctx->handedOver) return;
            // Released first because completeContext notifies at its end, and waiters should find
            // the lock free.
            lock.unlock();
            executor->completeContext(ctx, stopRequestedError());
        } catch (const std::exception&) {
            // Only a failing lock can get here.
        }
    }

    TaskExecutor* executor;
    ContextPtr ctx;
};

// pending_ is built on the executor's ConditionMutex, so holding conditionMutex_ also guards the
// queue.
TaskExecutor::TaskExecutor(string::Str name, ThreadPool& pool)
    : conditionMutex_(std::make_shared<ConditionMutex>()), pending_(*conditionMutex_), name_(std::move(name)),
      pool_(pool) {}

TaskExecutor::~TaskExecutor() {
    deinit(std::source_location::current());
    // deinit gives up waiting when the caller's stop is requested; the members are
    // about to go, so every task that may still reach them is awaited here.
    try {
        auto lock = conditionMutex_->lock();
        waitUntil(*conditionMutex_, lock, [&] { return executing_.empty() && startingCount_ == 0; });
    } catch (const std::exception&) {
        // Only a failing lock can get here.
    }
}

Error TaskExecutor::init() noexcept {
    return guarded([&]() -> Error {
        {
            auto lock = conditionMutex_->lock();
            if (initialized_) return Error(error::Code::AlreadyInitialized, string::Str());
        }
        // The loop may run before initialized_ is set; it then waits on an empty queue, because
        // start refuses tasks until that point. A failed allocation leaves initialized_ false.
        serviceThread_ = pool_.allocate([this] { serviceLoop(); }, name_);
        if (!serviceThread_->hasValue()) return serviceThread_->error();
        auto lock = conditionMutex_->lock();
        initialized_ = true;
        return Error();
    });
}

ErrorOr<Task> TaskExecutor::start(string::Str name, std::function<void()> fn,
                                  const std::source_location& location) noexcept {
    return guarded([&]() -> ErrorOr<Task> {
        auto lock = conditionMutex_->lock();
        if (!initialized_)
            return makeError(error::Code::NotInitialized, "Task executor was shutdown", std::nullopt, location);
        auto ctx = std::make_shared<internal::TaskContext>(conditionMutex_, std::move(name), std::move(fn), location);
        logTask(std::source_location::current(), "Inserting task", ctx->name, "into pending");
        if (auto pushed = pending_.pushBack(ctx, currentStopToken()); pushed.failed()) return pushed;
        // The handle is made only after a successful push: releasing a Task waits for its context
        // to leave Init, which a context outside the queue would never do.
        return Task(std::move(ctx));
    });
}

ErrorOr<Task> TaskExecutor::tryStart(string::Str name, const time::Duration& maxWait, std::function<void()> fn,
                                     const std::source_location& location) noexcept {
    return guarded([&]() -> ErrorOr<Task> {
        const auto begin = std::chrono::steady_clock::now();
        auto lock = conditionMutex_->tryLockFor(maxWait);
        // The time spent on the lock counts against the limit: with maxWait 100 ms and 30 ms spent
        // here, the pool gets 70 ms. If nothing is left, the start fails even though the lock was
        // obtained.
        const time::Duration remaining(maxWait.chrono() - (std::chrono::steady_clock::now() - begin));
        if (!lock || remaining.count() <= 0)
            return makeError(error::Code::TryFail, toMessage("Exceeded maximum wait time", maxWait), std::nullopt,
                             location);
        if (!initialized_)
            return makeError(error::Code::NotInitialized, "Task executor was shutdown", std::nullopt, location);
        // Raised under the same hold that checked initialized_, so deinit either makes this start
        // fail or sees it in the count and waits for it.
        ++startingCount_;
        // The pool may take up to the remaining time, and other tasks need this lock to begin and
        // complete.
        lock.reset();
        const Scope<> started([this] { finishStarting(); });

        auto ctx = std::make_shared<internal::TaskContext>(conditionMutex_, std::move(name), std::move(fn), location);
        logTask(std::source_location::current(), "Trying to start task", ctx->name, "within", remaining);
        auto reservation =
            pool_.tryAllocate(makeBody(ctx), toStringDelimiter<'_'>(name_, ctx->name), remaining, location);
        // No Task has been given out yet, so nobody waits on this context and it needs no
        // completion.
        if (!reservation.hasValue()) return reservation.error();
        handOver(ctx, std::move(reservation));
        return Task(std::move(ctx));
    });
}

void TaskExecutor::deinit(const std::source_location& location) noexcept {
    try {
        {
            auto lock = conditionMutex_->lock();
            // Only the first call after a successful init goes on; a repeated one, such as the
            // destructor's after an explicit deinit, returns here without waiting.
            if (!std::exchange(initialized_, false)) return;
        }
        // Stopped with the lock released, because the loop needs that lock to pop and to finish a
        // start, and could not end while it was held here.
        if (serviceThread_ && serviceThread_->hasValue()) (void)serviceThread_->value().stop();

        auto lock = conditionMutex_->lock();
        logTask(std::source_location::current(), "Executor deinitializing");
        const Error shutdown = makeError(error::Code::StopRequested, "Task excecutor shutdown", std::nullopt, location);
        // Running tasks are only asked to stop. Each leaves executing_ through its own
        // completeContext, which the wait at the end looks for.
        for (const auto& ctx : executing_) {
            logTask(std::source_location::current(), "Cancelling active task", ctx->name);
            ctx->stopSource.request_stop();
        }
        // Queued contexts have no thread and are not in executing_, so setting state and result
        // completes them; their joiners wake at the notifyAll below.
        for (const auto& ctx : pending_.items) {
            ctx->state = TaskState::Completed;
            ctx->error = shutdown;
            logTask(std::source_location::current(), "Completing pending task", ctx->name);
        }
        pending_.clear();
        {
            // Releases every level of the recursive lock for the notification; the end of this
            // block takes it back, as the wait below needs it held.
            const auto relock = conditionMutex_->mutex().unlockAll(true);
            conditionMutex_->notifyAll();
        }
        waitUntil(
            *conditionMutex_, lock, [&] { return executing_.empty() && startingCount_ == 0; }, currentStopToken());
    } catch (const std::exception&) {
        // Only a failing lock can get here.
    }
}

void TaskExecutor::serviceLoop() {
    for (;;) {
        ContextPtr ctx;
        {
            // The pop hands its lock out through this optional, so the task leaves the queue and
            // enters startingCount_ in one hold. Otherwise deinit could find it in neither place
            // and return too early.
            std::optional<Lock> lock;
            auto popped = pending_.popFrontAcquireNoNotify(lock, currentStopToken());
            if (!popped.hasValue()) return;
            ctx = std::move(popped.value());
            ++startingCount_;
        }
        // The pop left the notification to its caller, and it is made here once the lock is gone.
        conditionMutex_->notifyAll();
        const Scope<> started([this] { finishStarting(); });

        logTask(std::source_location::current(), "Got task", ctx->name, "from pending");
        // A task cancelled while it was queued completes without asking the pool for a thread.
        if (ctx->stopSource.stop_requested()) {
            completeContext(ctx, stopRequestedError());
            continue;
        }
        handOver(ctx, pool_.allocate(makeBody(ctx), toStringDelimiter<'_'>(name_, ctx->name)));
    }
}

std::function<void()> TaskExecutor::makeBody(const ContextPtr& ctx) {
    // std::function needs a copyable callable and BodyGuard is not one, so the copies share one
    // guard. Its destructor runs when the last copy goes, whether or not the body ran.
    auto guard = std::make_shared<BodyGuard>(*this, ctx);
    return [guard] { guard->executor->executeContext(guard->ctx); };
}

void TaskExecutor::handOver(const ContextPtr& ctx, ErrorOr<ThreadPool::Reservation> reservation) {
    auto lock = ctx->conditionMutex.lock();
    // Stored before the task can begin, since executeContext insists on ctx->thread and
    // completeContext detaches it. A failed reservation is stored too and becomes the task's
    // result.
    ctx->thread = std::move(reservation);
    if (!ctx->thread->hasValue()) {
        Error failure = ctx->thread->error();
        lock.unlock();
        completeContext(ctx, std::move(failure));
        return;
    }
    // The pool dropped the body before this point, and the guard left the completion to this
    // function.
    if (ctx->bodyDropped) {
        lock.unlock();
        completeContext(ctx, stopRequestedError());
        return;
    }
    // From here on a dropped body completes the task itself. Both flags are read and set under the
    // lock, so a drop is handled by one side and not missed by both.
    ctx->handedOver = true;
    lock.unlock();
    beginContext(ctx);
}

void TaskExecutor::finishStarting() {
    {
        auto lock = conditionMutex_->lock();
        // By now a task that began is already in executing_. Count and set go from 1 and 0 to 1
        // and 1, then to 0 and 1, so a shutdown wait never sees both empty in between.
        --startingCount_;
    }
    conditionMutex_->notifyAll();
}

void TaskExecutor::beginContext(const ContextPtr& ctx) {
    logTask(std::source_location::current(), "Task begin", ctx->name);
    {
        auto lock = ctx->conditionMutex.lock();
        // The body may have given up already (its thread's stop came first).
        if (ctx->state == TaskState::Completed) return;
        // State and set change in one hold: the body starts as soon as it sees Executing, and
        // completeContext treats an executing task missing from executing_ as fatal.
        setContextState(ctx, TaskState::Executing);
        logTask(std::source_location::current(), "Insert", ctx->name, "Into excecuting");
        executing_.insert(ctx);
        // A start that raced with deinit: the task is asked to stop like the others.
        if (!initialized_) ctx->stopSource.request_stop();
    }
    // Wakes the body waiting in executeContext and a Task::release waiting for the state to leave
    // Init.
    ctx->conditionMutex.notifyAll();
}

void TaskExecutor::executeContext(ContextPtr ctx) {
    logTask(std::source_location::current(), "Task waiting for state execute", ctx->name);
    {
        auto lock = ctx->conditionMutex.lock();
        // Set before the wait, so that the guard leaves the completion to this function even when
        // the callback is never called.
        ctx->bodyEntered = true;
        waitUntil(
            ctx->conditionMutex, lock, [&] { return ctx->state != TaskState::Init; }, currentStopToken());
        if (ctx->state != TaskState::Executing) {
            logTask(std::source_location::current(), "Task did not transition to executing, returning early",
                    ctx->state, ctx->name);
            // Still Init means that the stop of this thread ended the wait; Completed means that
            // another path has already set the result.
            const bool unfinished = ctx->state == TaskState::Init;
            lock.unlock();
            // The task has a thread but will never run: it must not be left waiting.
            if (unfinished) completeContext(ctx, stopRequestedError());
            return;
        }
        if (!ctx->thread) error::fatality("Failed to evaluate: ctx->thread", std::source_location::current());
        // Lets Task::release recognise a callback that drops its own handle, which would otherwise
        // wait for itself.
        ctx->runnerThreadId = internal::currentThreadId();
    }

    logTask(std::source_location::current(), "Task calling callback", ctx->name);
    // Stays empty when the callback returns normally, and completeContext then leaves ctx->error
    // as it is.
    std::optional<Error> result;
    try {
        // Makes the task's own stop token the current one during the callback, so stopRequested()
        // there reports Task::cancel and the stop from deinit.
        const auto scope = pushStopScope(ctx->stopSource.get_token(), toStringDelimiter<'_'>(name_, ctx->name));
        ctx->callback();
    } catch (const std::exception& e) {
        logTask(std::source_location::current(), "Task threw", ctx->name, e);
        result = Error::fromStdException(e, std::nullopt, std::source_location::current());
    } catch (...) {
        result = makeError(error::Code::StdException, "Unknown exception", std::nullopt,
                           std::source_location::current());
        logTask(std::source_location::current(), "Task threw", ctx->name, *result);
    }
    logTask(std::source_location::current(), "Task execute complete", ctx->name);
    completeContext(ctx, std::move(result));
}

void TaskExecutor::completeContext(const ContextPtr& ctx, std::optional<Error> error) {
    logTask(std::source_location::current(), "Task complete", ctx->name, error);
    {
        auto lock = ctx->conditionMutex.lock();
        bool shouldCheckRemoved = false;
        if (ctx->thread && ctx->thread->hasValue() && ctx->thread->value().valid()) {
            // Completion may run on this very thread, so the thread is let go rather than joined.
            ctx->thread->value().detach();
            // Only a task that reached Executing was put into executing_; one completed straight
            // from Init is rightly absent.
            shouldCheckRemoved = ctx->state == TaskState::Executing;
        }
        // Completing twice keeps the first result.
        if (ctx->state != TaskState::Completed) {
            setContextState(ctx, TaskState::Completed);
            if (error) ctx->error = std::move(*error);
            logTask(std::source_location::current(), "Remove", ctx->name, "from executing");
            const bool removed = executing_.erase(ctx) > 0;
            if (shouldCheckRemoved && !removed)
                error::fatality("Failed to evaluate: !shouldCheckRemoved || removed", std::source_location::current());
        }
    }
    // Through the context: once the task has left executing_, deinit may return and
    // the executor may be gone.
    ctx->conditionMutex.notifyAll();
}

// Expects the caller to hold the context's lock and to notify after releasing it. Init is refused
// because waiters take leaving it as final.
void TaskExecutor::setContextState(const ContextPtr& ctx, TaskState state,
                                   const std::source_location& location) const {
    if (state == TaskState::Init)
        error::fatality(toMessage("Attempt to mark context as initialized", ctx->name, ctx->state),
                      std::source_location::current());
    if (state != TaskState::Executing && state != TaskState::Completed)
        error::fatality(toMessage("Corrupt task state value", static_cast<std::uint32_t>(state)),
                      std::source_location::current());
    logTask(std::source_location::current(), "Task", ctx->name, "state change", ctx->state, "=>", state, location);
    ctx->state = state;
}

} // namespace quarn::async
