#pragma once
// Questions about one file or folder: existence, type, size and times.
//
// None of these functions throws. Failures come back as an Error with the
// system's error code and a message naming the step (and usually the path);
// each Error is logged under the Error topic's rule when it is made.
//
// Existence tests (exists, isFile) look at the entry itself and do not follow
// a symbolic link: a link is reported as a link, whatever it points to, so that
// a link planted in a watched folder is never taken for the file it names. The
// other queries follow links.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/file/Path.h"
#include "quarnLib/time/Duration.h"

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace quarn::file {

/// True when an entry of any kind (file, folder, link, even a dangling one, ...)
/// exists at `path`; any error reads as false.
bool exists(const Path& path) noexcept;

/// Type and permissions of what `path` names, following links. A missing path is
/// an Error ("Failed to stat" + path), not a status of type not_found.
ErrorOr<std::filesystem::file_status> stat(const Path& path) noexcept;

/// True when `path` itself is a regular file (a link is not); false otherwise
/// and on any error.
bool isFile(const Path& path) noexcept;

/// True when `path`, following links, is a folder; false when it is anything
/// else or its status cannot be read.
bool isDirectory(const Path& path) noexcept;

/// True when `path`, following links, is a regular file; false when it is
/// anything else or its status cannot be read. Use isFile to refuse links.
bool isRegularFile(const Path& path) noexcept;

/// A folder without entries, or a file of size 0, following links.
/// Failure: "Failed to is_empty".
ErrorOr<bool> isEmpty(const Path& path) noexcept;

/// The size in bytes of the file, following links. Failure: "Failed to get length" + path.
ErrorOr<std::uint64_t> length(const Path& path) noexcept;

/// The last-write time in whole seconds (fractions dropped; a time before 1970
/// reads as 1970-01-01), following links. Failure: "Failed to get mtime" + path.
ErrorOr<std::chrono::system_clock::time_point> mtime(const Path& path) noexcept;

/// True when the last write lies at least `age` in the past (exactly `age` counts);
/// a file written in the future has a negative age. Failure: "Failed to last_write_time".
ErrorOr<bool> lastModifiedAtLeast(const Path& path, time::Duration age) noexcept;

} // namespace quarn::file
