#pragma once
// Writing a whole file so that readers see either the old or the new content.

#include "quarnLib/error/Error.h"
#include "quarnLib/string/Str.h"

#include <sys/types.h>

#include <filesystem>
#include <source_location>

namespace quarn::file {

/// Writes `content` to a new temporary file in the same folder (created exclusively
/// with `mode`), flushes it, renames it over `path` and flushes the folder. A crash
/// at any point leaves the old file or the new one, never a part of either.
Error writeFileAtomic(const std::filesystem::path& path, string::StrView content, mode_t mode = 0600,
                      std::source_location location = std::source_location::current()) noexcept;

} // namespace quarn::file
