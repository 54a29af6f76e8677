#include "quarnLib/json/fromStringOverloads.h"

#include "quarnLib/json/parse.h"

namespace quarn {
void __fromString(string::StrView text, nlohmann::json& out, DisambigTag) { out = json::parse(text).value(); }
} // namespace quarn
