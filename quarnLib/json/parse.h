#pragma once
// Reading JSON documents.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/string/Str.h"

#include <nlohmann/json_fwd.hpp>

#include <source_location>

namespace quarn::json {

/// The one JSON document that makes up `text` (nothing but blanks may surround
/// it). Comments are a syntax error unless `ignoreComments` is set. Text that does
/// not parse, invalid UTF-8 included, gives a JsonParse error with the parser's
/// text (line and column) at `location`. Non-negative integers parse as unsigned,
/// negative ones as signed, all others as floating point.
ErrorOr<nlohmann::json> parse(string::StrView text, bool ignoreComments = false,
                              std::source_location location = std::source_location::current()) noexcept;

} // namespace quarn::json
