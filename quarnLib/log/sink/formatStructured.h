#pragma once
// The structured console line of a log record: one compact JSON object and "\n".
//
// Members, in key order (the object sorts its keys): the calling thread's context
// fields, then "fields" (the record's fields, when there are any), "location"
// (option `location`), "log_level" and "log_topic" (names in lower case, when the
// record has them), "message" (after sanitizeUtf8) and "timestamp" (UTC, option
// `timestamp`). A record member replaces a context field of the same name.
// Invalid UTF-8 elsewhere is written as U+FFFD; control characters are escaped
// as JSON requires, so the line never breaks.

#include "quarnLib/log/Sink.h"
#include "quarnLib/log/types.h"
#include "quarnLib/string/Str.h"

#include <optional>
#include <source_location>

namespace quarn::log::sink {

/// Throws the Error of a field map that does not convert to JSON.
string::Str formatStructured(std::optional<Level> level, string::StrView message, std::optional<Topic> topic,
                             const Fields& fields, const std::source_location& location, const TimeStamp& time,
                             const Fields& threadFields);

} // namespace quarn::log::sink
