#include "quarnLib/json/parse.h"

#include "quarnLib/error/guard.h"

#include <nlohmann/json.hpp>

namespace quarn::json {

ErrorOr<nlohmann::json> parse(string::StrView text, bool ignoreComments, std::source_location location) noexcept {
    return guarded([&]() -> ErrorOr<nlohmann::json> {
        return nlohmann::json::parse(text, nullptr, true, ignoreComments);
    }, error::Code::JsonParse, location);
}

} // namespace quarn::json
