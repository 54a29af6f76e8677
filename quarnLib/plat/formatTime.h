#pragma once

#include "quarnLib/string/Str.h"

#include <cstdint>

namespace quarn::plat {

/// A time (seconds since the epoch) formatted in UTC with a strftime pattern.
/// A result longer than 79 bytes is fatal.
string::Str formatTime(const string::Str& specifier, std::int64_t secondsSinceEpoch) noexcept;

/// As formatTime, in the local time zone (in UTC when the local conversion fails).
string::Str formatLocalTime(const string::Str& specifier, std::int64_t secondsSinceEpoch) noexcept;

} // namespace quarn::plat
