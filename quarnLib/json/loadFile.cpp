/*
 * Chains file::readAll and parse: a failed read returns before the parser runs, and both steps get
 * the caller's location for their errors.
 */
#include "quarnLib/json/loadFile.h"

#include "quarnLib/file/readAll.h"
#include "quarnLib/json/parse.h"

#include <nlohmann/json.hpp>

namespace quarn::json {

ErrorOr<nlohmann::json> loadFile(const std::filesystem::path& path, bool ignoreComments,
                                 std::source_location location) noexcept {
    ErrorOr<string::Str> text = file::readAll(path, location);
    if (!text.hasValue()) return std::move(text).error();
    return parse(*text, ignoreComments, location);
}

} // namespace quarn::json
