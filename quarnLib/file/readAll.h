#pragma once
// Reading a whole file into memory.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/string/Str.h"

#include <filesystem>
#include <source_location>

namespace quarn::file {

/// The whole content of the file at `path`, read as bytes (no text conversion).
/// A file that cannot be opened or read gives an Error with the system's error
/// code, a message naming the step and the path, and the caller's location.
/// Never throws.
ErrorOr<string::Str> readAll(const std::filesystem::path& path,
                             std::source_location location = std::source_location::current()) noexcept;

} // namespace quarn::file
