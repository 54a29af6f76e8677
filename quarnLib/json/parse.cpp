#include "quarnLib/json/parse.h"

#include "quarnLib/error/Error.h"
#include "quarnLib/error/guard.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace quarn::json {

namespace {

/// A parser callback that keeps no array or object deeper than `levels` levels
/// and sets `tooDeep` when it drops one. The parser still reads the dropped part
/// (on its own heap stack) to check the syntax, but builds nothing of it.
nlohmann::json::parser_callback_t nestingBound(int levels, bool& tooDeep) {
    return [levels, &tooDeep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        if (event != nlohmann::json::parse_event_t::object_start && event != nlohmann::json::parse_event_t::array_start)
            return true;
        // `depth` counts the arrays and objects already open around this one.
        if (depth < levels) return true;
        tooDeep = true;
        return false;
    };
}

} // namespace

ErrorOr<nlohmann::json> parse(string::StrView text, bool ignoreComments, std::source_location location) noexcept {
    return guarded([&]() -> ErrorOr<nlohmann::json> {
        bool tooDeep = false;
        nlohmann::json doc = nlohmann::json::parse(text, nestingBound(maxNesting, tooDeep), true, ignoreComments);
        if (tooDeep)
            return makeError(error::Code::JsonParse,
                             string::Str(fmt::format("The JSON document nests arrays or objects deeper than {} levels",
                                                     maxNesting)),
                             std::nullopt, location);
        return doc;
    }, error::Code::JsonParse, location);
}

Parsed parseQuiet(string::StrView text, int levels, nlohmann::json& out) {
    bool tooDeep = false;
    out = nlohmann::json::parse(text, nestingBound(levels, tooDeep), false);
    if (tooDeep) return Parsed::TooDeep;
    if (out.is_discarded()) return Parsed::NotJson;
    return Parsed::Document;
}

} // namespace quarn::json
