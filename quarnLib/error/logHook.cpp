/*
 * Keeps the logging functions in separate atomic pointers, so threads may log while a hook is
 * being installed. Each forwarding call falls back to false, or to doing nothing, while its
 * pointer is null.
 */
#include "quarnLib/error/logHook.h"

#include <atomic>

namespace quarn::error {

namespace {
// Constant initialization makes the null fallback hold even for calls during static initialization
// elsewhere.
constinit std::atomic<decltype(LogHook::topicOn)> topicOnHook{nullptr};
constinit std::atomic<decltype(LogHook::passes)> passesHook{nullptr};
constinit std::atomic<decltype(LogHook::write)> writeHook{nullptr};
} // namespace

void installLogHook(const LogHook& hook) noexcept {
    if (hook.topicOn) topicOnHook.store(hook.topicOn);
    if (hook.passes) passesHook.store(hook.passes);
    if (hook.write) writeHook.store(hook.write);
}

bool logTopicOn(log::Topic topic) noexcept {
    // Loaded once, so the pointer tested is the pointer called.
    const auto hook = topicOnHook.load();
    return hook != nullptr && hook(topic);
}

bool logPasses(const log::Selector& selector) noexcept {
    const auto hook = passesHook.load();
    return hook != nullptr && hook(selector);
}

void logWrite(const log::Selector& selector, const string::Str& message, const std::source_location& location) noexcept {
    if (const auto hook = writeHook.load()) hook(selector, message, location);
}

} // namespace quarn::error
