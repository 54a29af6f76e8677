#include "quarnLib/json/fromStringOverloads.h"

#include "quarnLib/json/parse.h"

#include <nlohmann/json.hpp>

#include <source_location>

namespace quarn {

void __fromString(string::StrView text, nlohmann::json& out, DisambigTag) {
    // Parsed aside, so that `out` keeps its content when the text is not JSON.
    out = json::parse(text, false, std::source_location::current()).value();
}

} // namespace quarn
