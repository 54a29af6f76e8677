/*
 * Keeps a per-thread stack of the subscriber contexts being called, so that a disconnect can tell
 * its own thread's calls from those of others, and logs exceptions that subscribers throw.
 */
#include "quarnLib/event/Event.h"

#include "quarnLib/log/writeMessage.h"

#include <nlohmann/json.hpp>

#include <thread>

namespace quarn::event::internal {

namespace {
/// Subscriber contexts whose callbacks run on this thread, innermost last.
thread_local std::vector<const void*> callsInProgress;
} // namespace

CallMark::CallMark(const void* context) { callsInProgress.push_back(context); }

CallMark::~CallMark() { callsInProgress.pop_back(); }

// Nested raises push the same context again: two calls deep gives 2, and disconnect then waits
// while inFlight exceeds 2.
std::int32_t callsOnThisThread(const void* context) noexcept {
    return static_cast<std::int32_t>(std::count(callsInProgress.begin(), callsInProgress.end(), context));
}

void logThrow(const std::source_location& subscriberLocation, const std::exception& e) noexcept {
    QUARN_LOG(log::Level::Warn, "Throw from signal call allocation location:", subscriberLocation, e);
}

void yieldThread() noexcept { std::this_thread::yield(); }

} // namespace quarn::event::internal
