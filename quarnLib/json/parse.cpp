#include "quarnLib/json/parse.h"

#include "quarnLib/error/Error.h"
#include "quarnLib/error/guard.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <optional>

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

/// The offset of the first NUL byte in `text`, if it has one. The parser takes a
/// NUL for the end of the text and reads no further, so a document followed by a
/// NUL and anything at all would pass; yet no JSON text holds a NUL (a string
/// must escape it).
std::optional<std::size_t> nulAt(string::StrView text) noexcept {
    const std::size_t at = text.find('\0');
    if (at == string::StrView::npos) return std::nullopt;
    return at;
}

/// The parser's error for text after the document, for the NUL at offset `at`:
/// its line and column counted as the parser counts them.
nlohmann::json::parse_error textAfterTheDocument(string::StrView text, std::size_t at) {
    const string::StrView before = text.substr(0, at);
    const std::size_t lastNewline = before.rfind('\n');
    const std::size_t column = lastNewline == string::StrView::npos ? at + 1 : at - lastNewline;
    const auto lines = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    return nlohmann::json::parse_error::create(
        101, {at + 1, column, lines},
        "syntax error while parsing value - unexpected control character U+0000 (NUL); expected end of input",
        nullptr);
}

} // namespace

ErrorOr<nlohmann::json> parse(string::StrView text, bool ignoreComments, std::source_location location) noexcept {
    return guarded([&]() -> ErrorOr<nlohmann::json> {
        bool tooDeep = false;
        nlohmann::json doc = nlohmann::json::parse(text, nestingBound(maxNesting, tooDeep), true, ignoreComments);
        if (const auto nul = nulAt(text)) throw textAfterTheDocument(text, *nul);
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
    if (out.is_discarded() || nulAt(text)) return Parsed::NotJson;
    return Parsed::Document;
}

} // namespace quarn::json
