#pragma once
// The exit for conditions that must never happen, and the event report.

#include "quarnLib/log/types.h"
#include "quarnLib/string/Str.h"

#include <functional>
#include <optional>
#include <source_location>

namespace quarn::dev {

class StackTrace;

/// Logs a Fatal record (thread id, message, stack, location), reports it, writes
/// a crash report when a crash-report folder is set, and aborts. A second
/// fatality on the same thread ends the process at once with status 1.
[[noreturn]] void fatality(string::StrView message, const std::source_location& location) noexcept;

/// Writes a report for the people who run the system. With a running application
/// object it is one record in the system log under the program's file name (the
/// message, the trace when given, and the location); without one it is a line on
/// standard error. A report that cannot be delivered is lost silently.
void report(log::Level level, const string::Str& message,
            std::optional<std::reference_wrapper<StackTrace>> trace,
            const std::source_location& location) noexcept;

} // namespace quarn::dev
