#pragma once
// Macros in configuration texts, expanded by the running application object.

#include "quarnLib/file/Path.h"
#include "quarnLib/string/Str.h"

#include <nlohmann/json_fwd.hpp>

namespace quarn::conf {

/// The application's expansion of `text`; the empty text when no application runs.
string::Str expandMacrosInValue(string::StrView text);
/// A JSON string with its text expanded; every other value (strings inside arrays
/// and objects included) as it is.
nlohmann::json expandMacrosInJson(const nlohmann::json& value);
/// A text value as fields resolve it: expanded.
string::Str expandedValue(const string::Str& text);
/// A path value as fields resolve it: its text expanded, then read back as a path.
file::Path expandedValue(const file::Path& path);

} // namespace quarn::conf
