// Lends the logging functions to the base layer (error/logHook.h) when this
// object is linked, before main runs.

#include "quarnLib/error/logHook.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/log/write.h"

#include <nlohmann/json.hpp>

#include <cstddef>

namespace quarn::log {

namespace {

bool topicOn(Topic topic) noexcept { return options().enabledTopics[static_cast<std::size_t>(topic)].load(); }

bool passes(const Selector& selector) noexcept { return isEnabled(selector); }

void writePlain(const Selector& selector, const string::Str& message, const std::source_location& location) noexcept {
    write(selector, message, Fields{}, location);
}

[[maybe_unused]] const bool installed = (error::installLogHook({&topicOn, &passes, &writePlain}), true);

} // namespace

} // namespace quarn::log
