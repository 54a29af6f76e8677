#pragma once
// Writing a whole file so that readers see either the old or the new content.

#include "quarnLib/error/Error.h"
#include "quarnLib/file/OpenMode.h"
#include "quarnLib/file/Path.h"
#include "quarnLib/memory/View.h"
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

/// Opens `path` as `mode` says (19: create, truncate, write for a whole new
/// content), writes `data` at offset 0 and closes the file; returns the open's or
/// the write's Error. Nothing is flushed to the device: callers that need the old
/// or the new content after a crash use writeFileAtomic.
Error writeFile(const Path& path, memory::View<const unsigned char> data, Mode mode,
                std::source_location location = std::source_location::current()) noexcept;

} // namespace quarn::file
