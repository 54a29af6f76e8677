#pragma once
// Where the failure of a log sink is told. A sink that throws cannot write a
// record about itself, so the text goes to the people who run the system: the
// developer layer installs its report (dev::report, level Error) when it is
// linked; without it the text is a line on standard error.

#include "quarnLib/string/Str.h"

#include <source_location>

namespace quarn::log {

/// Tells the text of a failed sink, with the location of the record it failed on.
using FailureReport = void (*)(const string::Str& text, const std::source_location& location) noexcept;

/// Installs `report` (null restores the standard-error line) and returns the one
/// it replaces. Meant for the start of the process.
FailureReport setFailureReport(FailureReport report) noexcept;

/// Tells `text` through the installed report.
void reportFailure(const string::Str& text, const std::source_location& location) noexcept;

} // namespace quarn::log
