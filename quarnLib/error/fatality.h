#pragma once
// The exit for conditions that must never happen.
//
// Every layer ends the program through error::fatality. What it tells before the
// end is installed by the developer layer (dev/fatality.cpp) when the library is
// linked in whole: a Fatal record with the stack, a report, a crash report. Without
// it, the message and its location go to standard error. Either way the process
// aborts.

#include "quarnLib/string/Str.h"

#include <source_location>

namespace quarn::error {

/// Tells about the failure through the installed handler (or on standard error)
/// and aborts. A second fatality on the same thread, for instance from inside the
/// handler, ends the process at once with status 1.
[[noreturn]] void fatality(string::StrView message, const std::source_location& location) noexcept;

/// What fatality does before it aborts.
using FatalityHandler = void (*)(string::StrView message, const std::source_location& location) noexcept;

/// Installs `handler` (null restores the standard-error line) and returns the one
/// it replaces. Meant for the start of the process; safe on any thread.
FatalityHandler setFatalityHandler(FatalityHandler handler) noexcept;

} // namespace quarn::error
