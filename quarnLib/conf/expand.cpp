/*
 * Expands macros in configuration values through the running application object. The JSON and path
 * forms both go through the plain text form, so without an application a JSON string comes back
 * empty while a JSON number passes unchanged.
 */
#include "quarnLib/conf/expand.h"

#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/string/fromString.h"

#include <nlohmann/json.hpp>

namespace quarn::conf {

string::Str expandMacrosInValue(string::StrView text) {
    const Quarn::LibApp* app = Quarn::LibApp::running();
    if (app == nullptr) return {};
    return app->expandMacros(text);
}

nlohmann::json expandMacrosInJson(const nlohmann::json& value) {
    if (!value.is_string()) return value;
    return nlohmann::json(expandMacrosInValue(value.get_ref<const std::string&>()).std());
}

string::Str expandedValue(const string::Str& text) { return expandMacrosInValue(text); }

file::Path expandedValue(const file::Path& path) {
    return fromStringChecked<file::Path>(expandMacrosInValue(path.toGenericUtf8())).value();
}

} // namespace quarn::conf
