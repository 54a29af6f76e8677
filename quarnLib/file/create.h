#pragma once
// Making folders and empty files.

#include "quarnLib/error/Error.h"
#include "quarnLib/file/Path.h"

namespace quarn::file {

/// Creates a folder and every missing folder above it: `path` itself when
/// `isFolder` is true, else the parent of `path` (so that a file can then be made
/// at `path`). An existing folder is no error; an existing file where a folder is
/// needed, or a bare name without a folder part (with `isFolder` false), is.
/// Failure: "Failed make path" + path.
Error makePath(const Path& path, bool isFolder) noexcept;

/// Creates `folder` and every missing folder above it, each new one mode 0700,
/// and sets `folder` itself to 0700 when it exists already (folders above it that
/// exist keep their mode): a folder for data no other local user may read. An
/// existing non-folder on the way is an error. Failure: "Failed make private
/// folder" + the path that failed.
Error makePrivateFolder(const Path& folder) noexcept;

/// Makes sure that the file exists, without changing an existing one (content and
/// times stay). The parent folder must exist: otherwise InvalidParam, "Cannot touch
/// path" + path, and nothing is created. A new file gets the mode 0640 (less the
/// process's umask). A failed open gives "Failed to open" + path.
Error touch(const Path& path) noexcept;

} // namespace quarn::file
