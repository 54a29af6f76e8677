#pragma once
// Replacing the symbolic links of a path by their targets.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/file/Path.h"

namespace quarn::file {

/// The absolute `path` with every symbolic link in it replaced by its target, and
/// "." and ".." taken out once the names before them are resolved; the result
/// names the same entry as realpath(3) gives for an existing path. Names that do
/// not exist are kept as they are (no error). A relative link target counts from
/// the link's folder.
///
/// Failures: a relative path gives TryFail, the path and "is a relative path"; a
/// link that cannot be read gives its system code and "Failed to resolve" + the
/// link; a link to itself gives TryFail, "Loop detected while resolving" + path;
/// the 40th link followed gives TryFail, "Exceeded limit while resolving" + path
/// (so longer cycles end there too).
ErrorOr<Path> resolve(const Path& path) noexcept;

} // namespace quarn::file
