#pragma once
// Flushing what is already on disk to the device, for a writer that did not
// flush itself (a file written by another library) and for folder entries.
//
//     if (Error e = file::syncFile(received)) return e;
//     if (Error e = file::syncFolder(received.parent())) return e;

#include "quarnLib/error/Error.h"
#include "quarnLib/file/Path.h"

namespace quarn::file {

/// Flushes the data of the regular file at `path` to the device (fsync on a
/// read-only descriptor; links are not followed). Failure: the system's code,
/// "Failed to flush" + path.
Error syncFile(const Path& path) noexcept;

/// Flushes the entries of the folder at `folder` (created, renamed and removed
/// names) to the device. Failure: the system's code, "Failed to flush folder" + path.
Error syncFolder(const Path& folder) noexcept;

} // namespace quarn::file
