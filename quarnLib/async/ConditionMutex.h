#pragma once
// quarn::async::ConditionMutex: one recursive lock paired with one wait condition.
//
// An owning ConditionMutex holds its own lock and condition; a sharing one (built
// from another) uses those of the first owner, so an object and the queue or
// contexts inside it serialise on one lock and one notifyAll wakes all their
// waiters. The owner must outlive its sharers.
//
// Convention: change the guarded state while holding the lock, release it fully
// (end the unique lock, or unlockAll(true) and let the Relock take it back), then
// call notifyAll.

#include "quarnLib/async/internal/ExclusiveMutex.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>

namespace quarn::async {

namespace internal {

/// The wait condition: a generation counter raised by every notifyAll, and a
/// condition variable with its own internal mutex (shared-owned, so that a
/// notifier never touches a freed mutex when a woken waiter destroys the condition).
struct Condition {
    std::atomic<std::int32_t> generation{0};
    std::shared_ptr<std::mutex> internalMutex = std::make_shared<std::mutex>();
    std::condition_variable variable;

    /// Raises the generation, then wakes every waiter.
    void notifyAll() noexcept;
    /// Wakes every waiter without raising the generation.
    void wakeAll() noexcept;
};

using WakeCondition = Condition;
using Mutex = ExclusiveMutex<std::recursive_timed_mutex>;

} // namespace internal

/// The held lock as it travels between functions.
using Lock = std::unique_lock<internal::Mutex>;

struct ConditionMutex {
    /// Owning: its own lock and condition.
    ConditionMutex() : ownMutex(std::in_place), ownCondition(std::in_place) {}
    /// Sharing: the lock and condition of `other`'s owner.
    explicit ConditionMutex(ConditionMutex& other) noexcept
        : root(other.root ? other.root : &other),
          sharedCondition(other.sharedCondition ? other.sharedCondition : &*other.ownCondition) {}

    ConditionMutex(const ConditionMutex&) = delete;
    ConditionMutex& operator=(const ConditionMutex&) = delete;

    /// The effective lock and condition.
    internal::Mutex& mutex() noexcept { return root ? *root->ownMutex : *ownMutex; }
    internal::Condition& condition() noexcept { return sharedCondition ? *sharedCondition : *ownCondition; }

    /// Takes the effective lock, recording the location at the outermost level.
    [[nodiscard]] Lock lock(const std::source_location& location = std::source_location::current()) {
        return mutex().lockAt(location);
    }
    std::optional<Lock> tryLockFor(time::Duration duration,
                                   const std::source_location& location = std::source_location::current()) {
        return mutex().tryLockFor(duration, location);
    }
    void notifyAll() noexcept { condition().notifyAll(); }

    std::optional<internal::Mutex> ownMutex;
    std::optional<internal::Condition> ownCondition;
    ConditionMutex* root = nullptr;
    internal::Condition* sharedCondition = nullptr;
};

} // namespace quarn::async
