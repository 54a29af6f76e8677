#pragma once
// Reading JSON documents.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/string/Str.h"

#include <nlohmann/json.hpp>

namespace quarn::json {

/// The one JSON document that makes up `text` (nothing but blanks may follow
/// it). Text that does not parse, invalid UTF-8 included, gives a JsonParse error.
ErrorOr<nlohmann::json> parse(string::StrView text) noexcept;

} // namespace quarn::json
