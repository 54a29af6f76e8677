#pragma once
// The report for the people who run the system, and what error::fatality tells
// before it ends the program (installed when this file's object is linked).

#include "quarnLib/log/types.h"
#include "quarnLib/string/Str.h"

#include <functional>
#include <optional>
#include <source_location>

namespace quarn::error {
class StackTrace;
}

namespace quarn::dev {

// error::fatality, once this object is linked: logs a Fatal record (thread id,
// message, stack, location), reports it, writes a crash report when a
// crash-report folder is set, and aborts. A second fatality on the same thread
// ends the process at once with status 1.

/// Writes a report for the people who run the system. With a running application
/// object it is one record in the system log under the program's file name (the
/// message, the trace when given, and the location); without one it is a line on
/// standard error. A report that cannot be delivered is lost silently.
void report(log::Level level, const string::Str& message,
            std::optional<std::reference_wrapper<error::StackTrace>> trace,
            const std::source_location& location) noexcept;

} // namespace quarn::dev
