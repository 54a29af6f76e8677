#pragma once
// Reading a whole file into memory.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/file/OpenMode.h"
#include "quarnLib/file/Path.h"
#include "quarnLib/string/Str.h"

#include <filesystem>
#include <source_location>

namespace quarn::file {

/// The whole content of the file at `path`, opened as `mode` says, read as bytes
/// (no text conversion). The file is read up to its end: a file that shrinks while
/// it is read gives what was there, one that grows or reports no length (a special
/// file) gives everything up to the end; an empty file gives an empty text.
/// A file that cannot be opened gives stream::open's Error ("Failed to open" and
/// the path); a failed length or read the system's error with "Failed to get file
/// length" or "Failed to read" and the path. Errors carry the caller's location.
/// Never throws.
ErrorOr<string::Str> readAll(const Path& path, Mode mode,
                             std::source_location location = std::source_location::current()) noexcept;

/// readAll with the mode 104 (read, shareRead, shareWrite).
ErrorOr<string::Str> readAll(const std::filesystem::path& path,
                             std::source_location location = std::source_location::current()) noexcept;

/// The whole content of the regular file at `path`, at most `limit` bytes. The
/// file is opened as Stream::openRegular opens it (no link followed, a FIFO or
/// device refused unread: InvalidParam "Not a regular file"). A file longer than
/// `limit`, by its length or by what a read finds beyond it, gives
/// ReadLimitExceeded, and no more than `limit` + 1 bytes are ever held. Never throws.
ErrorOr<string::Str> readRegularBounded(const Path& path, std::uint64_t limit,
                                        std::source_location location = std::source_location::current()) noexcept;

} // namespace quarn::file
