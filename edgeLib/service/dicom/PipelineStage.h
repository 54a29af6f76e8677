#pragma once
// edge::service::dcm::PipelineStage: a bounded, retrying work stage.
//
// Producers push requests into a FIFO queue limited by item count and by total
// weight (the requests' `weight`, file sizes in bytes). A dispatcher thread
// ("<name>_queue") hands at most `threads` items at a time to the worker: each
// item in progress gets a timer ("<name>_<id>") on the stage's timer executor,
// whose calls are the item's attempts. A failed attempt (the worker returned an
// error) is retried with exponential back-off from `retryInterval` (doubling, capped at one
// day, +-5 % jitter); after `maxRetries` + 1 failed attempts, or after a success,
// the owner's onComplete decides whether the item is Done or goes to the back of
// the queue (Requeue) for another cycle, keeping its attempt count.
//
//     class Doubler : public PipelineStage<Doubler, Job, int> {
//         quarn::ErrorOr<int> handleItem(const Job& job) override { return job.value * 2; }
//     };
//     Doubler stage({"double", 4, 1000, Size(1 << 30), 2s, 1});
//     stage.init({onStart, onAttemptFailed, onComplete});
//     ignore(stage.pushBack(Job{...}), "...");
//
// The stage knows nothing about DICOM. `deinit` drops whatever is queued or in
// progress without calling any callback: the owner keeps its items' state (the
// listener keeps files) elsewhere. A derived worker calls deinit in its own
// destructor, before its members go.
//
// Locks: the queue lock (a ConditionMutex; its condition carries every wait) and
// the in-progress lock (a plain mutex: nothing re-enters it), taken in that order only. No lock is held while the
// worker or a callback runs, so a callback may push into another stage and block.

#include "edgeLib/service/dicom/requests.h"
#include "quarnLib/async/ConditionMutex.h"
#include "quarnLib/async/Thread.h"
#include "quarnLib/async/ThreadPool.h"
#include "quarnLib/async/TimerExecutor.h"
#include "quarnLib/async/TimerOptions.h"
#include "quarnLib/async/currentThread.h"
#include "quarnLib/async/wait.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/error/fatality.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/error/ignore.h"
#include "quarnLib/string/format.h"
#include "quarnLib/util/Size.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace edge::service::dcm {

/// What the owner decides when an item's cycle ends.
enum class CompleteBehavior : std::int32_t {
    /// The item leaves the stage.
    Done = 0,
    /// The item goes to the back of the queue for another cycle.
    Requeue = 1,
};

template <class Worker, class Request, class Result>
class PipelineStage {
public:
    struct Options {
        /// Names the pool, the timer executor, the dispatcher thread and the timers.
        quarn::string::Str name;
        /// Most items in progress at once; 0 is taken as 1.
        std::uint64_t threads = 1;
        /// Most items waiting in the queue.
        std::uint64_t queueLimitSize = 1;
        /// The waiting items' total weight stays below this.
        quarn::util::Size queueLimitWeight;
        /// The first back-off delay after a failed attempt.
        quarn::time::Duration retryInterval;
        /// Failed attempts retried before onComplete decides (a cycle is maxRetries + 1;
        /// the largest value never ends a cycle on a failure).
        std::uint64_t maxRetries = 0;
    };

    /// The owner's three callbacks, all required. They run on the stage's pool.
    struct Callbacks {
        /// Once per item, before its first attempt.
        std::function<void(const Request&)> onStart;
        /// After every failed attempt, with the item's attempt count including it.
        std::function<void(const Request&, std::uint64_t, quarn::Error)> onAttemptFailed;
        /// After a success, or after the last failed attempt of a cycle.
        std::function<CompleteBehavior(const Request&, quarn::ErrorOr<Result>, PipelineStageStats)> onComplete;
    };

    /// Builds the stage; starts nothing (pushes queue, nothing is dispatched).
    explicit PipelineStage(Options options)
        : options_(std::move(options)), pool_(options_.name), timers_(options_.name, pool_) {}

    PipelineStage(const PipelineStage&) = delete;
    PipelineStage& operator=(const PipelineStage&) = delete;

    /// Starts the pool (max(threads, 1) + 2 threads, idle ones end after 20 s), the
    /// timer executor and the dispatcher. Throws the quarn::Error of a failed start.
    void init(Callbacks callbacks) {
        callbacks_ = std::move(callbacks);
        {
            const auto lock = queueLock_.lock();
            closed_ = false;
            stopping_ = false;
        }
        const std::uint64_t slots = saturatingAdd(std::max<std::uint64_t>(options_.threads, 1), 2);
        if (quarn::Error e = pool_.init(quarn::async::ThreadPool::Options{slots, true, std::chrono::seconds(20)}))
            throw e;
        if (quarn::Error e = timers_.init()) throw e;
        dispatcher_.reset();
        dispatcher_ = quarn::async::startThread(quarn::string::format("{}_queue", options_.name),
                                                [this] { queueMonitor(); }, std::stop_source())
                          .value();
    }

    /// Stops the timers, the pool and the dispatcher, then drops every queued and
    /// in-progress item without calling a callback. A producer still waiting for
    /// room gets Cancelled. Safe before init and more than once.
    void deinit() noexcept {
        {
            const auto lock = queueLock_.lock();
            closed_ = true;
            stopping_ = true;
        }
        queueLock_.notifyAll();
        timers_.deinit();
        pool_.deinit();
        if (dispatcher_) quarn::ignore(dispatcher_->stop(true), "the dispatcher's outcome is of no interest at shutdown");
        dispatcher_.reset();
        {
            const auto lock = queueLock_.lock();
            pending_.clear();
            pendingWeight_ = 0;
        }
        std::map<std::uint64_t, std::shared_ptr<TaskContext>> dropped;
        {
            const std::lock_guard guard(inProgressLock_);
            dropped.swap(inProgress_);
        }
        dropped.clear();
        callbacks_.reset();
    }

    /// Queues `request`, waiting without limit for room. TryFail "item weight is
    /// over max total" when its weight alone reaches the limit; Cancelled when the
    /// caller's stop (or the global stop) is requested or the stage is shut down.
    quarn::Error pushBack(Request request) noexcept { return push(std::move(request), std::nullopt); }

    /// As pushBack, waiting at most `timeout`; TryFail (empty message) when there
    /// is still no room then.
    quarn::Error tryPushBackFor(Request request, quarn::time::Duration timeout) noexcept {
        return push(std::move(request), timeout);
    }

    /// The number of items in progress.
    std::uint64_t inProgressSize() noexcept {
        const std::lock_guard guard(inProgressLock_);
        return inProgress_.size();
    }

    /// The number of items waiting in the queue.
    std::uint64_t pendingSize() noexcept {
        const auto lock = queueLock_.lock();
        return pending_.size();
    }

    const Options& options() const noexcept { return options_; }

protected:
    /// Not deleted through the base; a derived worker calls deinit first.
    ~PipelineStage() { deinit(); }

    /// One attempt on one item: its result, or the error that failed the attempt.
    /// (An exception that escapes is caught and counts as the error.)
    virtual quarn::ErrorOr<Result> handleItem(const Request& request) = 0;

private:
    using SteadyClock = std::chrono::steady_clock;

    struct WrappedItem {
        SteadyTime createdAt;
        quarn::time::Duration forTask;
        quarn::time::Duration waitedInQueue;
        std::uint64_t attempts = 0;
        Request request;
        /// When the item last entered the queue (a push, or a re-queue).
        SteadyTime queuedAt;
    };

    struct TaskContext {
        std::uint64_t id = 0;
        WrappedItem item;
        quarn::async::Timer timer;
    };

    static std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) noexcept {
        return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
    }

    /// Whether the failed attempt numbered `attempts` (over all cycles) is the last of its cycle.
    bool endsCycle(std::uint64_t attempts) const noexcept {
        if (options_.maxRetries == std::numeric_limits<std::uint64_t>::max()) return false;
        return attempts % (options_.maxRetries + 1) == 0;
    }

    /// Whether a request of weight `w` fits; queue lock held.
    bool hasRoom(std::uint64_t w) const noexcept {
        return pending_.size() < options_.queueLimitSize &&
               saturatingAdd(pendingWeight_, w) < options_.queueLimitWeight.count();
    }

    quarn::Error push(Request request, std::optional<quarn::time::Duration> timeout) noexcept {
        return quarn::guarded([&]() -> quarn::Error {
            const std::uint64_t w = request.weight;
            if (w >= options_.queueLimitWeight.count())
                return quarn::makeError(quarn::error::Code::TryFail, quarn::string::Str("item weight is over max total"));
            auto lock = queueLock_.lock();
            const auto ready = [&] { return closed_ || hasRoom(w); };
            const std::stop_token token = quarn::async::currentStopToken();
            bool room = false;
            if (timeout)
                room = quarn::async::waitFor(queueLock_, lock, *timeout, ready, token);
            else {
                quarn::async::waitUntil(queueLock_, lock, ready, token);
                room = ready();
            }
            if (quarn::async::stopRequested() || closed_) {
                lock.unlock();
                return quarn::makeError(quarn::error::Code::Cancelled, quarn::string::Str());
            }
            if (!room) {
                lock.unlock();
                return quarn::makeError(quarn::error::Code::TryFail, quarn::string::Str());
            }
            const SteadyTime now = SteadyClock::now();
            pendingWeight_ = saturatingAdd(pendingWeight_, w);
            pending_.push_back(WrappedItem{now, {}, {}, 0, std::move(request), now});
            lock.unlock();
            queueLock_.notifyAll();
            return quarn::Error();
        });
    }

    void queueMonitor() {
        const std::uint64_t slots = std::max<std::uint64_t>(options_.threads, 1);
        for (;;) {
            auto lock = queueLock_.lock();
            quarn::async::waitUntil(
                queueLock_, lock, [&] { return !pending_.empty() && inProgressSize() < slots; },
                quarn::async::currentStopToken());
            if (quarn::async::stopRequested()) return;
            if (pending_.empty())
                quarn::error::fatality("Failed to evaluate: !pending_.empty()", std::source_location::current());
            WrappedItem item = std::move(pending_.front());
            pending_.pop_front();
            pendingWeight_ -= std::min(pendingWeight_, item.request.weight);
            item.waitedInQueue = item.waitedInQueue + quarn::time::Duration(SteadyClock::now() - item.queuedAt);
            lock.unlock();
            addContext(std::move(item));
        }
    }

    void addContext(WrappedItem item) {
        auto context = std::make_shared<TaskContext>();
        context->item = std::move(item);
        context->id = nextId_.fetch_add(1);
        {
            const std::lock_guard guard(inProgressLock_);
            inProgress_.emplace(context->id, context);
        }
        quarn::async::TimerOptions timerOptions;
        timerOptions.delayFirstCall = false;
        timerOptions.stopOnSuccess = true;
        timerOptions.retryMode = true;
        timerOptions.backOff = true;
        timerOptions.maxBackOff = quarn::time::Duration(std::chrono::hours(24));
        timerOptions.jitter = 0.05;
        const std::weak_ptr<TaskContext> weak = context;
        auto timer = timers_.start(
            quarn::string::format("{}_{}", options_.name, context->id), options_.retryInterval,
            [this, weak]() -> quarn::Error {
                const std::shared_ptr<TaskContext> ctx = weak.lock();
                if (!ctx) return quarn::Error();
                return process(ctx);
            },
            timerOptions);
        if (timer.hasValue()) {
            const std::lock_guard guard(inProgressLock_);
            // Still in progress unless the first call already completed it.
            if (inProgress_.contains(context->id)) context->timer = std::move(timer).value();
            return;
        }
        const quarn::Error& e = timer.error();
        if (!e.is(quarn::error::Code::NotInitialized) && !e.is(quarn::error::Code::Cancelled))
            quarn::error::fatality(
                "Failed to evaluate: timer.err() == Ec::NotInitialized || timer.err() == Ec::Cancelled",
                std::source_location::current());
    }

    quarn::Error process(const std::shared_ptr<TaskContext>& ctx) {
        WrappedItem& item = ctx->item;
        ++item.attempts;
        if (item.attempts == 1 && callbacks_) callbacks_->onStart(item.request);
        const SteadyTime start = SteadyClock::now();
        quarn::ErrorOr<Result> result = quarn::guarded([&]() -> quarn::ErrorOr<Result> { return handleItem(item.request); });
        item.forTask = quarn::time::Duration(SteadyClock::now() - start);
        // An attempt that ends while the stage shuts down reports nothing: its
        // item is dropped like the queued ones.
        if (stopping_) return quarn::Error();
        if (result.hasValue()) {
            callOnComplete(ctx, std::move(result));
            return quarn::Error();
        }
        quarn::Error error = result.error();
        if (callbacks_) callbacks_->onAttemptFailed(item.request, item.attempts, error);
        if (!endsCycle(item.attempts)) return error;
        callOnComplete(ctx, std::move(result));
        return quarn::Error();
    }

    void callOnComplete(const std::shared_ptr<TaskContext>& ctx, quarn::ErrorOr<Result> result) {
        WrappedItem& item = ctx->item;
        const PipelineStageStats stats{quarn::time::Duration(SteadyClock::now() - item.createdAt), item.forTask,
                                       item.waitedInQueue, item.attempts};
        CompleteBehavior behavior = CompleteBehavior::Done;
        if (callbacks_) behavior = callbacks_->onComplete(item.request, std::move(result), stats);
        if (behavior == CompleteBehavior::Requeue) {
            const auto lock = queueLock_.lock();
            WrappedItem again = item;
            again.queuedAt = SteadyClock::now();
            pendingWeight_ = saturatingAdd(pendingWeight_, again.request.weight);
            pending_.push_back(std::move(again));
        }
        removeContext(ctx->id);
    }

    void removeContext(std::uint64_t id) {
        std::shared_ptr<TaskContext> gone;
        {
            const std::lock_guard guard(inProgressLock_);
            auto it = inProgress_.find(id);
            if (it != inProgress_.end()) {
                gone = std::move(it->second);
                inProgress_.erase(it);
            }
        }
        gone.reset();
        queueLock_.notifyAll();
    }

    Options options_;
    quarn::async::ThreadPool pool_;
    quarn::async::TimerExecutor timers_;
    /// Guards pending_, pendingWeight_ and closed_; its condition carries every wait.
    quarn::async::ConditionMutex queueLock_;
    std::deque<WrappedItem> pending_;
    std::uint64_t pendingWeight_ = 0;
    /// Set by deinit: nothing will be dispatched, so no producer waits for room.
    bool closed_ = false;
    /// Set by deinit: attempts that end from now on call no callback.
    std::atomic<bool> stopping_{false};
    std::unique_ptr<quarn::async::Thread> dispatcher_;
    /// Guards inProgress_ (and the timer handles of its contexts). Taken after the
    /// queue lock or alone, never around a call out of the stage.
    std::mutex inProgressLock_;
    std::atomic<std::uint64_t> nextId_{0};
    std::map<std::uint64_t, std::shared_ptr<TaskContext>> inProgress_;
    std::optional<Callbacks> callbacks_;
};

} // namespace edge::service::dcm
