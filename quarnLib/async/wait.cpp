/*
 * Implements the waits without a predicate by turning them into a test for a changed generation
 * and handing that to waitLoop; also computes clamped deadlines and ends the program on a wait
 * without the lock.
 */
#include "quarnLib/async/wait.h"

#include "quarnLib/error/fatality.h"
#include "quarnLib/string/toMessage.h"

namespace quarn::async {

namespace internal {

void fatalWaitWithoutLock(const std::source_location& location) noexcept {
    error::fatality(toMessage("Failed to evaluate", "lock.owns_lock() && lock.mutex() == &target.mutex",
                            "Wait without holding the lock of its condition"),
                  location);
}

SteadyTime deadlineAfter(time::Duration duration) noexcept {
    const SteadyTime now = std::chrono::steady_clock::now();
    if (duration.count() <= 0) return now;
    // Comparing with the room left before the largest time point avoids overflow in now +
    // duration; a longer duration becomes SteadyTime::max().
    const auto room = SteadyTime::max() - now;
    return duration.chrono() >= room ? SteadyTime::max() : now + duration.chrono();
}

} // namespace internal

void waitUntil(WaitTarget target, Lock& lock, std::stop_token token, const std::source_location& location) {
    // Taken once at entry, so a notification between here and the blocking still ends the wait.
    const std::int32_t entry = target.condition.generation.load();
    auto changed = [&] { return target.condition.generation.load() != entry; };
    internal::waitLoop(target, lock, std::nullopt, changed, token, location);
}

bool waitUntil(WaitTarget target, Lock& lock, SteadyTime deadline, std::stop_token token,
               const std::source_location& location) {
    const std::int32_t entry = target.condition.generation.load();
    auto changed = [&] { return target.condition.generation.load() != entry; };
    return internal::waitLoop(target, lock, deadline, changed, token, location);
}

} // namespace quarn::async
