#pragma once
// quarn::async::Queue: the blocking queue of the execution objects.
//
// A list guarded by a ConditionMutex (the queue's own, or its owner's when it is
// built sharing one), with pushes at either end, pops from the front that wait
// for an item, an optional bound that makes pushes wait for room, cancellation
// with a stored error, and waits that end when a stop is requested on the given
// token. pushBack with popFront is first in, first out; pushFront with popFront
// is last in, first out. Waiters are not served in any particular order.
//
// Every operation reports failure as a value and never throws:
//   - after cancel: a copy of the stored error;
//   - stop requested on the given token: Cancelled "Queue was cancelled";
//   - tryPopFrontFor: TryFail "Lock held" or TryFail "Empty".
// A failed push leaves the queue unchanged; a failed pop removes nothing.
//
// Without a token, the stop test is that of the calling thread's Thread and of
// the process (quarn::async::stopRequested), so the calling thread must have a
// current Thread.
//
// Waits release the caller's lock completely, however deep, and are woken by
// notifications and by a stop on an engaged token; a wait without a token notices
// a thread or process stop only at its next wake-up. Notifications are sent with
// every level of the lock released.
//
// The destructor wakes no one: no thread may still wait on the queue then. An
// owner that reuses a cancelled queue resets `cancelError` and `items` itself.

#include "quarnLib/async/ConditionMutex.h"
#include "quarnLib/async/currentThread.h"
#include "quarnLib/async/wait.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/time/Duration.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <source_location>
#include <stop_token>
#include <utility>

namespace quarn::async {

template <class T, template <class> class Alloc = std::allocator>
class Queue : public ConditionMutex {
public:
    using Token = std::optional<std::stop_token>;
    static constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();

    /// A queue with its own lock and condition.
    explicit Queue(std::uint64_t capacityLimit = unbounded) : capacity(capacityLimit) {}
    /// A queue on the lock and condition of `owner` (see ConditionMutex).
    explicit Queue(ConditionMutex& owner, std::uint64_t capacityLimit = unbounded) noexcept
        : ConditionMutex(owner), capacity(capacityLimit) {}

    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    /// Appends at the back, waiting while the queue is full.
    Error pushBack(T value, Token token = std::nullopt) noexcept { return push(std::move(value), token, false); }
    /// Inserts at the front, waiting while the queue is full.
    Error pushFront(T value, Token token = std::nullopt) noexcept { return push(std::move(value), token, true); }

    /// Waits for an item, then removes and returns the front one.
    ErrorOr<T> popFront(Token token = std::nullopt) noexcept {
        return guarded([&]() -> ErrorOr<T> {
            if (stopRequested(token)) return stopError(error::Code::Cancelled);
            auto lock = this->lock();
            return popInternal(lock, token, true, true);
        });
    }

    /// Removes the front item without waiting for one; `duration` only bounds the
    /// wait for the lock (TryFail "Lock held"). An empty queue gives TryFail "Empty".
    ErrorOr<T> tryPopFrontFor(const time::Duration& duration, Token token = std::nullopt) noexcept {
        return guarded([&]() -> ErrorOr<T> {
            auto lock = tryLockFor(duration);
            if (!lock) return makeError(error::Code::TryFail, "Lock held");
            if (items.empty()) return makeError(error::Code::TryFail, "Empty");
            return popInternal(*lock, token, true, true);
        });
    }

    /// As popFront, but on success the queue's lock stays held in `lock` and no
    /// waiter is notified; on failure `lock` is left empty.
    ErrorOr<T> popFrontAcquireNoNotify(std::optional<Lock>& lock, Token token = std::nullopt) noexcept {
        try {
            lock.reset();
            if (stopRequested(token)) return stopError(error::Code::Cancelled);
            lock.emplace(this->lock());
            auto result = popInternal(*lock, token, true, false);
            if (!result.hasValue()) lock.reset();
            return result;
        } catch (const std::exception& e) {
            lock.reset();
            return Error::fromStdException(e, std::nullopt, std::source_location::current());
        }
    }

    /// Stores `error` (replacing an earlier one) and wakes every waiter; from now on
    /// every push and pop returns it. The items stay.
    void cancel(Error error) noexcept {
        try {
            auto lock = this->lock();
            cancelError = std::move(error);
            notifyUnlocked();
        } catch (const std::exception&) {
            // Only a failing lock can get here; nothing was changed.
        }
    }

    /// Removes every item and wakes every waiter.
    void clear() noexcept {
        try {
            auto lock = this->lock();
            items.clear();
            notifyUnlocked();
        } catch (const std::exception&) {
            // Only a failing lock can get here; nothing was changed.
        }
    }

    /// The number of items.
    std::size_t size() const noexcept {
        try {
            const auto lock = self().lock();
            return items.size();
        } catch (const std::exception&) {
            return 0;
        }
    }

    /// True when the queue is cancelled, or stop was requested on the engaged token;
    /// without a token, for the calling thread's Thread or for the whole process
    /// (quarn::async::stopRequested, fatal on a thread without a current Thread).
    bool stopRequested(const Token& token) const noexcept {
        try {
            const auto lock = self().lock();
            if (cancelError) return true;
            if (token) return token->stop_requested();
            return async::stopRequested();
        } catch (const std::exception&) {
            return true;
        }
    }

    /// The error of a stopped queue: the stored cancel error, else `code` with
    /// "Queue was cancelled", else no error.
    Error stopError(std::optional<error::Code> code) const noexcept {
        return guarded([&]() -> Error {
            const auto lock = self().lock();
            if (cancelError) return *cancelError;
            if (code) return makeError(*code, "Queue was cancelled");
            return Error();
        });
    }

    /// The body of the pushes; the caller holds `lock` on this queue.
    Error pushInternal(T&& value, Lock& lock, const Token& token, bool front) {
        waitUntil(*this, lock, [&] { return items.size() < capacity || stopRequested(token); }, waitToken(token));
        if (stopRequested(token)) return stopError(error::Code::Cancelled);
        if (front)
            items.push_front(std::move(value));
        else
            items.push_back(std::move(value));
        notifyUnlocked();
        return Error();
    }

    /// The body of the pops; the caller holds `lock` on this queue.
    ErrorOr<T> popInternal(Lock& lock, const Token& token, bool front, bool notify) {
        waitUntil(*this, lock, [&] { return !items.empty() || stopRequested(token); }, waitToken(token));
        if (stopRequested(token)) return stopError(error::Code::Cancelled);
        T value = std::move(front ? items.front() : items.back());
        if (front)
            items.pop_front();
        else
            items.pop_back();
        if (notify) notifyUnlocked();
        return ErrorOr<T>(std::move(value));
    }

    /// Pushes wait while the queue holds this many items or more.
    std::uint64_t capacity;
    /// Set by cancel; while set the queue counts as stopped.
    std::optional<Error> cancelError;
    /// The contents, front first.
    std::list<T, Alloc<T>> items;

private:
    Error push(T&& value, const Token& token, bool front) noexcept {
        return guarded([&]() -> Error {
            if (stopRequested(token)) return stopError(error::Code::Cancelled);
            auto lock = this->lock();
            return pushInternal(std::move(value), lock, token, front);
        });
    }

    /// Releases every level the caller holds, wakes all waiters, takes the levels back.
    void notifyUnlocked() {
        const auto relock = mutex().unlockAll(true);
        notifyAll();
    }

    static std::stop_token waitToken(const Token& token) noexcept { return token ? *token : std::stop_token(); }

    /// Locking does not change the queue's contents; the const queries lock too.
    Queue& self() const noexcept { return const_cast<Queue&>(*this); }
};

} // namespace quarn::async
