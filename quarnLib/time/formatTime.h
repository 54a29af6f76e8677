#pragma once

#include "quarnLib/string/Str.h"

#include <cstdint>
#include <optional>

namespace quarn::time {

/// Local time minus UTC, in seconds, now (daylight saving time included; positive
/// east of Greenwich). Empty when the current time has no local form.
std::optional<std::int64_t> currentUtcOffset() noexcept;

/// A time (seconds since the epoch) formatted in UTC with a strftime pattern.
/// A result longer than 79 bytes is fatal.
string::Str formatTime(const string::Str& specifier, std::int64_t secondsSinceEpoch) noexcept;

/// As formatTime, in the local time zone (in UTC when the local conversion fails).
string::Str formatLocalTime(const string::Str& specifier, std::int64_t secondsSinceEpoch) noexcept;

namespace internal {
/// currentUtcOffset for the given instant instead of now.
std::optional<std::int64_t> utcOffsetAt(std::int64_t secondsSinceEpoch) noexcept;
} // namespace internal

} // namespace quarn::time
