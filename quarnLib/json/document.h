#pragma once
// JSON documents: reaching values by dotted key path (parsing: json/parse.h,
// reading a file: json/loadFile.h).
//
// A dotted key path such as "net.timeouts.read" names member read of member
// timeouts of member net. Segments are separated by "."; empty segments (a
// leading, trailing or doubled dot) are skipped, so an empty path names the root.
// Segments compare byte for byte with member names and never index arrays; a
// member whose name holds a dot cannot be reached.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/json/parse.h"
#include "quarnLib/string/Str.h"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <source_location>

namespace quarn::json {

/// The value at `path`, as a reference into `root`'s tree (valid while the tree is
/// not changed). A missing member, a null on the way or at the end, and a node on
/// the way that is not an object all give JsonCompNotFound with the path as message.
ErrorOr<std::reference_wrapper<const nlohmann::json>> lookupPath(const nlohmann::json& root,
                                                                 string::StrView path) noexcept;

/// A reference into a temporary would dangle.
void lookupPath(const nlohmann::json&& root, string::StrView path) = delete;

/// The same lookup for a document that the caller may change: returns a deep copy
/// of the value found, independent of `root` (which is left unchanged).
ErrorOr<nlohmann::json> lookupPath(nlohmann::json& root, string::StrView path) noexcept;

/// The node at `path` for writing: a null node on the way becomes an object and a
/// missing member is inserted as null; existing members keep their values. A node
/// on the way that is neither null nor an object gives JsonType (the JSON library's
/// type error 305) and leaves `root` unchanged.
ErrorOr<std::reference_wrapper<nlohmann::json>> buildPath(nlohmann::json& root, string::StrView path) noexcept;

} // namespace quarn::json
