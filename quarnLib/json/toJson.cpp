/*
 * Turns a duration into a JSON string by moving its exact text.
 */
#include "quarnLib/json/toJson.h"

namespace quarn {

nlohmann::json __toJson(const time::Duration& d, DisambigTag) {
    string::Str text = time::exactText(d);
    return nlohmann::json(static_cast<std::string&&>(text));
}

} // namespace quarn
