#pragma once
// Reading a JSON document from a file. It reads through the file layer, so it
// belongs to that layer's target although it sits with the other JSON functions.

#include "quarnLib/error/ErrorOr.h"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <source_location>

namespace quarn::json {

/// The JSON document that makes up the whole file. A file that cannot be read
/// gives file::readAll's Error unchanged; content that is not JSON a JsonParse
/// Error at `location`.
ErrorOr<nlohmann::json> loadFile(const std::filesystem::path& path, bool ignoreComments = false,
                                 std::source_location location = std::source_location::current()) noexcept;

} // namespace quarn::json
