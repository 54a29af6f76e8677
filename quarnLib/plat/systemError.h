#pragma once
// Failed system calls as quarn::Error values.
//
// A system error keeps its errno value in std::system_category (the code that
// quarn::error::systemCode makes). Its text is the
// value in lower-case hexadecimal (at least four digits), "-" and the system's
// English (C locale) description, e.g. "0002-No such file or directory"; a value
// the system has no description for reads "N/A".

#include "quarnLib/error/Error.h"
#include "quarnLib/log/types.h"
#include "quarnLib/string/Str.h"

#include <optional>
#include <source_location>
#include <string>
#include <system_error>

namespace quarn::plat {

/// An Error from an errno value taken right after the failing call, logged on the
/// Error topic when that topic is switched on by its own flag, else under `logAs`
/// when that passes. Never throws.
Error makeSystemError(int err, string::Str message, std::optional<log::Selector> logAs = std::nullopt,
                      std::source_location location = std::source_location::current()) noexcept;

namespace internal {

/// "%04x-<description>", or "N/A" when the system has no description for `err`.
/// Independent of the process locale; safe on any thread.
std::string systemMessage(int err);

} // namespace internal
} // namespace quarn::plat
