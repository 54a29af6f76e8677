#pragma once
// The exit for conditions that must never happen, and the event report.

#include "quarnLib/log/types.h"
#include "quarnLib/string/Str.h"

#include <functional>
#include <optional>
#include <source_location>

namespace quarn::dev {

class StackTrace;

/// Logs a Fatal record (thread id, message, stack, location), reports it and
/// aborts. A second fatality on the same thread ends the process at once with
/// status 1.
[[noreturn]] void fatality(string::StrView message, const std::source_location& location) noexcept;

/// Writes a report for the people who run the system (one line on standard
/// error for now): the message, the trace when given, and the location.
void report(log::Level level, const string::Str& message,
            std::optional<std::reference_wrapper<StackTrace>> trace,
            const std::source_location& location) noexcept;

} // namespace quarn::dev
