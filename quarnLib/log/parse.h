#pragma once
// Reading log levels, topics, console formats and topic lists from text.
//
// A name matches its table entry (log/types.h) whole, with ASCII letters folded
// and nothing trimmed: "warn" and "WARN" are Warn, " Info" is no level. A text
// that names nothing throws a FromString error: "Failed to translate <text> to
// enum <type>". Through string::convertFromString the error is returned instead.

#include "quarnLib/log/types.h"
#include "quarnLib/string/DisambigTag.h"
#include "quarnLib/string/Str.h"

#include <vector>

namespace quarn::log {

void __fromString(string::StrView text, Level& out);
void __fromString(string::StrView text, Topic& out);
void __fromString(string::StrView text, ConsoleFormat& out);

/// Appends the topics of a comma-separated list such as "{Conn, DICOM}". Tabs,
/// line breaks and braces around the list and blanks, tabs and line breaks
/// around each name are ignored; an empty list adds nothing. The first name that
/// fails throws its error (the topics before it stay appended).
void parseTopics(const string::Str& text, std::vector<Topic>& out);

} // namespace quarn::log

namespace quarn {
/// The text rule of a topic list: log::parseTopics.
void __fromString(string::StrView text, std::vector<log::Topic>& out, DisambigTag);
} // namespace quarn
