#pragma once
// The text rule of JSON values: the whole text is one document.

#include "quarnLib/string/DisambigTag.h"
#include "quarnLib/string/Str.h"

#include <nlohmann/json_fwd.hpp>

namespace quarn {
/// Parses `text` strictly (json::parse, no comments) and moves the document into
/// `out`; text that is not JSON throws the JsonParse Error and leaves `out` as it was.
void __fromString(string::StrView text, nlohmann::json& out, DisambigTag);
} // namespace quarn
