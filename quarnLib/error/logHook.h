#pragma once
// How the base layer reaches logging, which sits above it.
//
// An Error writes a record when it is made (topic Error, or the selector it is
// made with) and captures a stack trace when the StackTrace topic is on; a text
// whose formatting fails writes a Warn record. The logging layer installs the
// functions below when it is linked (log/baseHook.cpp); until then no topic is on,
// nothing passes and nothing is written.

#include "quarnLib/log/types.h"
#include "quarnLib/string/Str.h"

#include <source_location>

namespace quarn::error {

/// The functions the logging layer lends to the base layer.
struct LogHook {
    /// Whether a topic's own switch is on (the level does not matter).
    bool (*topicOn)(log::Topic topic) noexcept = nullptr;
    /// Whether a record under the selector passes the log filter.
    bool (*passes)(const log::Selector& selector) noexcept = nullptr;
    /// Writes a record without fields.
    void (*write)(const log::Selector& selector, const string::Str& message,
                  const std::source_location& location) noexcept = nullptr;
};

/// Installs the logging functions; a null member keeps its fallback. Meant for
/// the start of the process.
void installLogHook(const LogHook& hook) noexcept;

/// Through the installed hook, or false.
bool logTopicOn(log::Topic topic) noexcept;
/// Through the installed hook, or false.
bool logPasses(const log::Selector& selector) noexcept;
/// Through the installed hook, or nothing.
void logWrite(const log::Selector& selector, const string::Str& message,
              const std::source_location& location) noexcept;

} // namespace quarn::error
