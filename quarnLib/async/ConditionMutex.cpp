#include "quarnLib/async/ConditionMutex.h"

namespace quarn::async::internal {

void Condition::notifyAll() noexcept {
    generation.fetch_add(1);
    wakeAll();
}

void Condition::wakeAll() noexcept {
    // Held by copy: a woken waiter may destroy the condition before we unlock.
    const std::shared_ptr<std::mutex> m = internalMutex;
    const std::lock_guard guard(*m);
    variable.notify_all();
}

} // namespace quarn::async::internal
