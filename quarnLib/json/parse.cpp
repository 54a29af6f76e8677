#include "quarnLib/json/parse.h"

#include <source_location>

namespace quarn::json {

ErrorOr<nlohmann::json> parse(string::StrView text) noexcept {
    try {
        return nlohmann::json::parse(text);
    } catch (const std::exception& e) {
        return Error::fromStdException(e, std::nullopt, std::source_location::current());
    }
}

} // namespace quarn::json
