#pragma once
// Time stamps from text.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/string/Str.h"

#include <chrono>

namespace quarn::time {

/// The time stamp in `text` read by the strptime conversion specifiers of `format`
/// (%Y, %m, %d, %H, %M, %S, %z, ...) in the C locale, to whole seconds. Without %z
/// the stamp is taken as UTC; with it the offset is applied. Characters after the
/// format is satisfied are ignored. A text that does not match, a date that does not
/// exist, a format without a full date, or a stamp outside the clock's range gives a
/// FromString error "Failed to parse utc stamp" with the text and the format.
ErrorOr<std::chrono::system_clock::time_point> parseUtc(const string::Str& text, const string::Str& format) noexcept;

} // namespace quarn::time
