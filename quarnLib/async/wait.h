#pragma once
// Condition waits that honour stop tokens.
//
// Every wait takes the lock-and-condition pair (a ConditionMutex, or a lock and a
// condition held side by side), the caller's unique lock on that lock, held at
// any depth, and an optional stop token (a default token never stops). While the
// thread blocks the lock is fully released; the wait returns holding it at the
// depth it had before. A predicate is only evaluated with the lock held.
//
// A wait ends when its predicate holds, when a stop is requested on the token
// (a stop request wakes it), or when its deadline has passed; it reports nothing
// else. Waits without a predicate end when the condition's generation differs
// from its value at entry: a notifyAll made before the wait started does not end it.

#include "quarnLib/async/ConditionMutex.h"
#include "quarnLib/time/Duration.h"

#include <chrono>
#include <concepts>
#include <optional>
#include <source_location>
#include <stop_token>

namespace quarn::async {

using SteadyTime = std::chrono::steady_clock::time_point;

/// The lock and the condition a wait uses.
struct WaitTarget {
    WaitTarget(ConditionMutex& cm) noexcept : mutex(cm.mutex()), condition(cm.condition()) {}
    WaitTarget(internal::Mutex& m, internal::Condition& c) noexcept : mutex(m), condition(c) {}

    internal::Mutex& mutex;
    internal::Condition& condition;
};

namespace internal {

/// Ends the program: the lock passed to a wait is not the caller's hold on the target's lock.
[[noreturn]] void fatalWaitWithoutLock(const std::source_location& location) noexcept;

/// now + duration on the steady clock, limited to its largest time point; now for
/// a duration of zero or less.
SteadyTime deadlineAfter(time::Duration duration) noexcept;

struct StopWaker {
    Condition* condition;
    void operator()() const noexcept { condition->wakeAll(); }
};

/// The one wait loop; returns the predicate's value when the wait ends.
template <class Pred>
bool waitLoop(WaitTarget target, Lock& lock, const std::optional<SteadyTime>& deadline, Pred& pred,
              const std::stop_token& token, const std::source_location& location) {
    if (!lock.owns_lock() || lock.mutex() != &target.mutex) fatalWaitWithoutLock(location);
    Condition& c = target.condition;
    // Every level but one goes now; the last goes while blocking.
    const auto relock = target.mutex.unlockAll(false, location);
    std::optional<std::stop_callback<StopWaker>> onStop;
    if (token.stop_possible()) onStop.emplace(token, StopWaker{&c});

    for (;;) {
        const std::int32_t seen = c.generation.load();
        if (pred()) return true;
        std::unique_lock internalLock(*c.internalMutex);
        if (token.stop_requested() || (deadline && std::chrono::steady_clock::now() >= *deadline)) {
            internalLock.unlock();
            return pred();
        }
        // A notification between the test and here would be lost: test again.
        if (c.generation.load() != seen) continue;
        target.mutex.unlock();
        if (deadline)
            c.variable.wait_until(internalLock, *deadline);
        else
            c.variable.wait(internalLock);
        internalLock.unlock();
        target.mutex.lock();
    }
}

} // namespace internal

/// Until notified (the generation changes) or a stop is requested.
void waitUntil(WaitTarget target, Lock& lock, std::stop_token token = {},
               const std::source_location& location = std::source_location::current());

/// As above, or until the deadline; true when the generation changed.
bool waitUntil(WaitTarget target, Lock& lock, SteadyTime deadline, std::stop_token token = {},
               const std::source_location& location = std::source_location::current());

/// Until the predicate holds or a stop is requested.
template <std::predicate Pred>
void waitUntil(WaitTarget target, Lock& lock, Pred pred, std::stop_token token = {},
               const std::source_location& location = std::source_location::current()) {
    internal::waitLoop(target, lock, std::nullopt, pred, token, location);
}

/// Until the predicate holds, the deadline has passed or a stop is requested;
/// returns the predicate's value.
template <std::predicate Pred>
bool waitUntil(WaitTarget target, Lock& lock, SteadyTime deadline, Pred pred, std::stop_token token = {},
               const std::source_location& location = std::source_location::current()) {
    return internal::waitLoop(target, lock, deadline, pred, token, location);
}

/// waitUntil with the deadline now + duration: zero or less tests the predicate
/// without blocking; the largest Duration waits without limit.
template <std::predicate Pred>
bool waitFor(WaitTarget target, Lock& lock, time::Duration duration, Pred pred, std::stop_token token = {},
             const std::source_location& location = std::source_location::current()) {
    return internal::waitLoop(target, lock, internal::deadlineAfter(duration), pred, token, location);
}

} // namespace quarn::async
