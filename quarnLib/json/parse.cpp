#include "quarnLib/json/parse.h"

#include <nlohmann/json.hpp>

namespace quarn::json {

ErrorOr<nlohmann::json> parse(string::StrView text, bool ignoreComments, std::source_location location) noexcept {
    try {
        return nlohmann::json::parse(text, nullptr, true, ignoreComments);
    } catch (const std::exception& e) {
        return Error::fromStdException(e, error::Code::JsonParse, location);
    }
}

} // namespace quarn::json
