#pragma once
// The texts that open a log file: the start header, the rotation header and the
// rotation notice, with the time-zone line they carry.

#include "quarnLib/string/Str.h"

#include <cstdint>
#include <optional>

namespace quarn::log::sink {

/// `prefix` + version banner + "\nPlatform: " + platform identifier +
/// "\nTimezone: " + time-zone text (timezoneInfo).
string::Str HeaderBody(string::StrView prefix);

/// The header written when the sink opens its file outside a rotation; a file
/// that existed before gets an empty line in front.
string::Str startHeader(bool fileExisted);
/// The header that opens a file created by a rotation.
string::Str rotationHeader();
/// The last text of a file that is rotated.
string::Str rotationNotice();

/// The current offset of local time from UTC as text (timezoneText).
string::Str timezoneInfo();
/// "UTC+05:30" for 19800 s east of UTC, "UTC-04:30" for -16200 s, "UTC+00:00"
/// for 0; "<unknown>" when there is no offset. Seconds short of a minute are cut.
string::Str timezoneText(std::optional<std::int64_t> offsetSeconds);

/// The banner of the running application (LibApp::versionBanner), or "<unknown>" without one.
string::Str versionBanner();
/// The operating system, release and machine of this host (computed once).
const string::Str& platformId();

} // namespace quarn::log::sink
