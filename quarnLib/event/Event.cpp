#include "quarnLib/event/Event.h"

#include "quarnLib/log/Options.h"
#include "quarnLib/log/write.h"
#include "quarnLib/string/toMessage.h"

#include <nlohmann/json.hpp>

#include <thread>

namespace quarn::event::internal {

namespace {
/// Subscriber contexts whose callbacks run on this thread, innermost last.
thread_local std::vector<const void*> callsInProgress;
} // namespace

CallMark::CallMark(const void* context) { callsInProgress.push_back(context); }

CallMark::~CallMark() { callsInProgress.pop_back(); }

std::int32_t callsOnThisThread(const void* context) noexcept {
    return static_cast<std::int32_t>(std::count(callsInProgress.begin(), callsInProgress.end(), context));
}

void logThrow(const std::source_location& subscriberLocation, const std::exception& e) noexcept {
    if (!log::isEnabled(log::Level::Warn)) return;
    log::write(log::Level::Warn, toMessage("Throw from signal call allocation location:", subscriberLocation, e), {},
               std::source_location::current());
}

void yieldThread() noexcept { std::this_thread::yield(); }

} // namespace quarn::event::internal
