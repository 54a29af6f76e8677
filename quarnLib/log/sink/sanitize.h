#pragma once
// Text checks shared by the console line formats.

#include "quarnLib/string/Str.h"

namespace quarn::log::sink {

/// The text unchanged when it is valid UTF-8; otherwise "[INVALID UTF8 DETECTED] "
/// followed by the text with every invalid or cut-off sequence replaced by one
/// U+FFFD.
string::Str sanitizeUtf8(string::StrView text);

/// The text with its control characters written out, so that text from outside
/// cannot start a new line or steer the terminal: "\n" and "\r" for line feed and
/// carriage return, "\xNN" (two upper-case hex digits) for the other bytes below
/// 0x20 and for 0x7F. Tab stays as it is.
string::Str escapeControls(string::StrView text);

} // namespace quarn::log::sink
