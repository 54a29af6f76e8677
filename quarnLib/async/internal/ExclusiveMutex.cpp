/*
 * Supplies the cached thread id and the fatal exit that ExclusiveMutex uses, and instantiates it
 * for std::recursive_timed_mutex.
 */
#include "quarnLib/async/internal/ExclusiveMutex.h"

#include "quarnLib/error/fatality.h"
#include "quarnLib/string/toMessage.h"

#include <unistd.h>

namespace quarn::async::internal {

std::uint32_t currentThreadId() noexcept {
    thread_local const std::uint32_t id = static_cast<std::uint32_t>(gettid());
    return id;
}

void fatalNotHolder(const std::source_location& location) noexcept {
    error::fatality(toMessage("Failed to evaluate", "holderThreadId == currentThreadId()",
                            "The lock is not held by the calling thread"),
                  location);
}

// Instantiating here compiles the non-template members, even those no caller uses.
template class ExclusiveMutex<std::recursive_timed_mutex>;

} // namespace quarn::async::internal
