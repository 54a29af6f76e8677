#pragma once
// The text rule of JSON values: the whole text is one document.

#include "quarnLib/string/DisambigTag.h"
#include "quarnLib/string/Str.h"

#include <nlohmann/json_fwd.hpp>

namespace quarn {
/// Parses `text` with json::parse and moves the document into `out`; a parse
/// failure throws the parser's Error.
void __fromString(string::StrView text, nlohmann::json& out, DisambigTag);
} // namespace quarn
