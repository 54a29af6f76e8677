#include "quarnLib/async/ThreadPool.h"

#include "quarnLib/async/Thread.h"
#include "quarnLib/async/currentThread.h"
#include "quarnLib/async/wait.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/error/fatality.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/error/ignore.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/toString.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <atomic>
#include <utility>

namespace quarn::async {

struct ThreadPool::Control {
    explicit Control(std::uint32_t i) noexcept : index(i) {}

    const std::uint32_t index;
    /// Work is handed over and has not finished.
    std::atomic<bool> executing{false};
    /// The reservation was let go while the work ran: the slot thread frees the slot.
    bool detached = false;
    /// A slot thread runs its loop for this slot.
    bool running = false;
    std::atomic<std::uint32_t> threadId{0};
    /// Set by deinit: the slot no longer belongs to the pool's free list.
    std::atomic<bool> retired{false};
    ConditionMutex cm;
    std::function<void()> cb;
    string::Str name;
    Error error;
    std::stop_source stopSource;
};

namespace {

template <class... Pieces>
void logPool(const std::source_location& at, const Pieces&... pieces) noexcept {
    QUARN_LOG_AT(log::Topic::ThreadPool, at, pieces...);
}

/// The calling thread's stop token where it has a current Thread; else one that never stops.
std::stop_token callerToken() noexcept {
    return internal::currentThreadOrNull() ? currentStopToken() : std::stop_token();
}

/// Frees a slot: back to the front of the free list. Pushed without a stop token,
/// so a slot returned by a thread whose stop was requested is not lost.
void returnSlot(Queue<std::uint32_t>& freeSlots, const ThreadPool::Control& control) noexcept {
    if (!control.retired.load()) (void)freeSlots.pushFront(control.index, std::stop_token());
}

} // namespace

// ---- Reservation ----

ThreadPool::Reservation::Reservation(std::shared_ptr<Control> control, ThreadPool* pool, std::uint32_t index) noexcept
    : control_(std::move(control)), pool_(pool), bound_(true), index_(index) {}

ThreadPool::Reservation::Reservation(Reservation&& other) noexcept
    : control_(std::move(other.control_)), pool_(std::exchange(other.pool_, nullptr)),
      bound_(std::exchange(other.bound_, false)), index_(std::exchange(other.index_, 0)) {}

ThreadPool::Reservation& ThreadPool::Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        if (control_) ignore(stop(), "the outcome of the replaced work is not wanted");
        control_ = std::move(other.control_);
        pool_ = std::exchange(other.pool_, nullptr);
        bound_ = std::exchange(other.bound_, false);
        index_ = std::exchange(other.index_, 0);
    }
    return *this;
}

ThreadPool::Reservation::~Reservation() {
    if (control_) ignore(stop(), "a destroyed reservation has no one left to hand the outcome to");
}

Error ThreadPool::Reservation::join() noexcept {
    return guarded([&]() -> Error {
        logPool(std::source_location::current(), *this, "Joining");
        if (!control_) {
            logPool(std::source_location::current(), *this, "Not valid");
            return makeError(error::Code::InvalidState, "Thread reservation is not valid");
        }
        // Held here so the block outlives the lock even when release drops the last other reference.
        const std::shared_ptr<Control> control = control_;
        auto lock = control->cm.lock();
        waitUntil(control->cm, lock, [&] { return !control->executing.load(); });
        return pool_->release(*this, lock);
    });
}

Error ThreadPool::Reservation::stop() noexcept {
    if (!control_) return makeError(error::Code::InvalidState, "Thread reservation is not valid");
    requestStop();
    return join();
}

void ThreadPool::Reservation::requestStop() noexcept {
    if (!control_) return;
    const auto lock = control_->cm.lock();
    control_->stopSource.request_stop();
}

void ThreadPool::Reservation::detach(const std::source_location& location) noexcept {
    if (!control_) return;
    const std::shared_ptr<Control> control = control_;
    auto lock = control->cm.lock();
    logPool(std::source_location::current(), *this, "Detaching requested", control->name, control->index, location);
    if (control->executing.load()) {
        logPool(std::source_location::current(), *this, "Executing, while detatched", control->name, control->index,
                location);
        control->detached = true;
    } else {
        logPool(std::source_location::current(), *this, "Not executing, joining instead of detaching", control->name,
                control->index, location);
        (void)join();
    }
    control_.reset();
}

std::uint32_t ThreadPool::Reservation::threadId() const noexcept { return control_ ? control_->threadId.load() : 0; }

string::Str ThreadPool::Reservation::__toString() const { return toString(threadId()); }

// ---- ThreadPool ----

ThreadPool::ThreadPool(string::Str name, std::optional<Options> options)
    : options_(options.value_or(Options{})), name_(std::move(name)) {
    logPool(std::source_location::current(), *this, "Constructed");
}

ThreadPool::~ThreadPool() {
    // Taken out first so that slot threads, which log the pool's text while they
    // end, never see the vector being destroyed.
    std::vector<std::unique_ptr<Thread>> threads;
    {
        const auto lock = mutex_.lockAt(std::source_location::current());
        threads.swap(threads_);
        slotCount_.store(0);
    }
    for (auto& t : threads) t->requestStop();
    threads.clear();
}

string::Str ThreadPool::__toString() const { return toMessage<'-'>(name_, slotCount_.load()); }

string::Str ThreadPool::threadName(std::uint32_t index) const { return toMessage<'_'>(name_, index); }

std::unique_ptr<Thread> ThreadPool::makeThread(const std::shared_ptr<Control>& control, std::uint32_t index) {
    return std::make_unique<Thread>(
        threadName(index), [this, control] { threadLoop(control); }, std::stop_source());
}

Error ThreadPool::init(std::optional<Options> options) noexcept {
    return guarded([&]() -> Error {
        auto lock = mutex_.lockAt(std::source_location::current());
        if (!threads_.empty()) return Error(error::Code::AlreadyInitialized, {}, std::source_location::current());
        {
            // A pool used again after deinit: forget the cancel and what was left.
            const auto queueLock = freeSlots_.lock();
            freeSlots_.cancelError.reset();
            freeSlots_.items.clear();
        }
        if (options) options_ = *options;
        for (std::uint64_t i = 0; i < options_.maxThreads; ++i) {
            const auto index = static_cast<std::uint32_t>(i);
            auto& control = controls_.try_emplace(index, std::make_shared<Control>(index)).first->second;
            if (options_.idleExit) {
                threads_.push_back(std::make_unique<Thread>());
            } else {
                threads_.push_back(makeThread(control, index));
                // Not under the slot's lock, which is taken before the pool's lock
                // elsewhere: no one else sees the slot yet (allocations find it only
                // through controls_, under the pool's lock held here), and its
                // thread starts below.
                control->running = true;
                if (Error e = threads_.back()->start(); e.failed()) {
                    QUARN_LOG(std::pair(log::Level::Error, log::Topic::ThreadPool), "Thread failed to start on pool init",
                              e);
                    lock.unlock();
                    deinit();
                    return e;
                }
            }
            slotCount_.store(threads_.size());
            (void)freeSlots_.pushBack(index, callerToken());
        }
        return Error(std::source_location::current());
    });
}

ErrorOr<ThreadPool::Reservation> ThreadPool::allocate(std::function<void()> work, string::Str name,
                                                      const std::source_location& location) noexcept {
    auto index = freeSlots_.popFront(callerToken());
    if (!index.hasValue()) {
        logPool(std::source_location::current(), *this, "Failed to allocate", index.error());
        return index.error();
    }
    return allocateInternal(index.value(), std::move(work), std::move(name), location);
}

ErrorOr<ThreadPool::Reservation> ThreadPool::tryAllocate(std::function<void()> work, string::Str name,
                                                         time::Duration wait,
                                                         const std::source_location& location) noexcept {
    auto index = freeSlots_.tryPopFrontFor(wait, callerToken());
    if (!index.hasValue()) {
        logPool(std::source_location::current(), *this, "Failed to allocate", index.error());
        return index.error();
    }
    return allocateInternal(index.value(), std::move(work), std::move(name), location);
}

ErrorOr<ThreadPool::Reservation> ThreadPool::allocateInternal(std::uint32_t index, std::function<void()> work,
                                                              string::Str name,
                                                              const std::source_location& location) noexcept {
    return guarded([&]() -> ErrorOr<ThreadPool::Reservation> {
        logPool(std::source_location::current(), *this, "Allocating", index, name, location);
        std::shared_ptr<Control> control;
        {
            const auto lock = mutex_.lockAt(std::source_location::current());
            if (const auto it = controls_.find(index); it != controls_.end()) control = it->second;
        }
        if (!control) return makeError(error::Code::TryFail, "pool deinit occured before allocation");

        auto controlLock = control->cm.lock();
        // A slot without a thread gets one: with idle exit after an idle timeout, and
        // in any pool after its thread left through a stop request.
        if (!control->running) {
            const auto lock = mutex_.lockAt(std::source_location::current());
            if (threads_.empty()) return makeError(error::Code::TryFail, "pool deinit occured before allocation");
            (void)threads_[index]->join();
            auto thread = makeThread(control, index);
            if (Error e = thread->start(); e.failed()) return e;
            logPool(std::source_location::current(), *this, "Allocating started a new thread", index, name, location);
            control->running = true;
            threads_[index] = std::move(thread);
        }
        control->cb = std::move(work);
        control->stopSource = std::stop_source();
        control->name = std::move(name);
        control->error = Error(std::source_location::current());
        if (control->executing.exchange(true))
            error::fatality("Failed to evaluate: control->executing.exchange(true) == false",
                          std::source_location::current());
        control->detached = false;
        Reservation reservation(control, this, index);
        const string::Str reservedName = control->name;
        controlLock.unlock();
        control->cm.notifyAll();
        logPool(std::source_location::current(), *this, "Allocated reservation", reservedName, index);
        return reservation;
    });
}

Error ThreadPool::release(Reservation& reservation, Lock& controlLock) noexcept {
    (void)controlLock; // held by the caller on the slot's block
    Error result(std::source_location::current());
    if (const auto& control = reservation.control_) {
        logPool(std::source_location::current(), *this, "Releasing reservation", control->name, control->index);
        if (!control->detached) {
            logPool(std::source_location::current(), *this, "Pushing reservation to available", control->name,
                    control->index);
            returnSlot(freeSlots_, *control);
            result = control->error;
        }
    }
    reservation.control_.reset();
    reservation.bound_ = false;
    logPool(std::source_location::current(), *this, "Released reservation", result);
    return result;
}

void ThreadPool::threadLoop(const std::shared_ptr<Control>& control) {
    logPool(std::source_location::current(), *this, "Loop start");
    control->threadId.store(static_cast<std::uint32_t>(gettid()));
    const std::stop_token token = currentStopToken();

    // Marks the work of the current reservation finished (the caller holds the
    // block's lock); a detached reservation's slot is freed here.
    const auto finish = [&](Error outcome) {
        logPool(std::source_location::current(), *this, "Executing set to false", control->name, control->index);
        control->error = std::move(outcome);
        control->executing.store(false);
        if (std::exchange(control->detached, false)) {
            logPool(std::source_location::current(), *this, "Deteched, pushing to available", control->name,
                    control->index);
            returnSlot(freeSlots_, *control);
        }
    };

    for (;;) {
        logPool(std::source_location::current(), *this, "Waiting for execute flag");
        auto lock = control->cm.lock();
        const auto handedOver = [&] { return control->executing.load(); };
        if (options_.idleExit) {
            if (!waitFor(control->cm, lock, options_.idleTimeout, handedOver, token)) {
                logPool(std::source_location::current(), *this, "Loop exit due to idle timeout after",
                        options_.idleTimeout);
                control->running = false;
                return;
            }
        } else {
            waitUntil(control->cm, lock, handedOver, token);
        }

        if (stopRequested()) {
            // Work handed over in the meantime ends now, unrun, so its reservation's
            // join returns; a later reservation of this slot starts a new thread.
            // The dropped work is destroyed only after the slot's lock is released:
            // what it holds may take other locks on destruction (a task executor's
            // guard takes the executor's lock, which is held while it allocates a
            // slot here).
            const bool hadWork = control->executing.load();
            std::function<void()> dropped;
            if (hadWork) {
                dropped = std::exchange(control->cb, nullptr);
                finish(Error(error::Code::StopRequested, {}, std::source_location::current()));
            }
            control->running = false;
            logPool(std::source_location::current(), *this, "Loop exit, stop requested", control->name,
                    control->index);
            lock.unlock();
            dropped = nullptr;
            if (hadWork) control->cm.notifyAll();
            return;
        }

        logPool(std::source_location::current(), *this, "Execute flag true, proceeding", control->name,
                control->index);
        logPool(std::source_location::current(), *this, "Pushing stop scope", control->name, control->index);
        if (!control->cb) error::fatality("Failed to evaluate: control->cb", std::source_location::current());
        std::function<void()> work = std::exchange(control->cb, nullptr);
        const std::stop_token workToken = control->stopSource.get_token();
        string::Str scopeName = toMessage<'_'>(name_, control->name);
        lock.unlock();

        Error outcome(std::source_location::current());
        {
            const auto scope = pushStopScope(workToken, std::move(scopeName));
            outcome = guarded(work);
            work = nullptr;
        }

        lock = control->cm.lock();
        finish(std::move(outcome));
        lock.unlock();
        control->cm.notifyAll();
    }
}

void ThreadPool::deinit() noexcept {
    freeSlots_.cancel(Error(error::Code::StopRequested, "Shutdown of thread pool", std::source_location::current()));
    // The slot threads are joined outside the pool's lock: work on one of them
    // may be inside an allocation of this pool, which takes that lock.
    std::vector<std::unique_ptr<Thread>> threads;
    {
        const auto lock = mutex_.lockAt(std::source_location::current());
        for (auto& [index, control] : controls_) control->retired.store(true);
        threads.swap(threads_);
        slotCount_.store(0);
        controls_.clear();
    }
    for (auto& t : threads) t->requestStop();
    for (auto& t : threads) {
        t->requestStop();
        (void)t->stop(true);
    }
    freeSlots_.clear();
    threads.clear();
    logPool(std::source_location::current(), "Thread pool deinitialized");
}

} // namespace quarn::async
