#pragma once
// Macros in configuration texts, expanded by the running application object.

#include "quarnLib/file/Path.h"
#include "quarnLib/string/Str.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>

namespace quarn::conf {

/// Bounds of one macro expansion, the "%CFG:" reads nested in it included. A text
/// whose macros multiply (fields that each name a neighbour many times) would
/// otherwise build text without end; past a bound the expansion ends with an
/// InvalidState error that names the field being inserted (and the field whose
/// value was being expanded), never the text itself. Both are far beyond what a
/// real configuration needs.
///
/// The size, in bytes, that any text built by an expansion may reach.
inline constexpr std::size_t maxExpandedSize = std::size_t{1} << 20;
/// The number of "%CFG:" fields that one expansion may read, nested reads included.
inline constexpr std::size_t maxExpansionReads = 1'000;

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
