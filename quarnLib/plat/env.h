#pragma once
// The process environment, read and changed under one lock so that a lookup never
// races with a change made through these functions. Names and values that are not
// valid UTF-8 are treated as absent (with a Debug record), never as fatal.

#include "quarnLib/string/Str.h"

#include <map>
#include <optional>

namespace quarn::plat {

/// The value of a variable, or nothing when it is unset (or not valid UTF-8).
std::optional<string::Str> getEnv(string::StrView name);
/// Sets (overwrites) a variable. Returns false when the name is empty or holds '='.
bool setEnv(string::StrView name, string::StrView value);
void unsetEnv(string::StrView name);
/// Every variable whose name and value are valid UTF-8, by name in byte order.
std::map<string::Str, string::Str> environment();

} // namespace quarn::plat
