#pragma once
// Removing files and folder trees.

#include "quarnLib/error/Error.h"
#include "quarnLib/file/Path.h"

namespace quarn::file {

/// Removes what `path` names; a path that does not exist is no error.
///
/// Not recursive: a file, a link (never what it points to) or an empty folder.
/// Recursive: the entry and, for a folder, everything in it, depth first. Entries
/// are examined and opened without following links, relative to their open parent
/// folder, so a link inside the tree (or one swapped in while the removal runs) is
/// removed itself and what it points to is left alone. When a folder cannot be
/// removed because something appeared in it meanwhile, its entries are removed
/// again and the folder retried, at most 10 attempts per folder.
///
/// Failure: "Failed to remove" + path, with the code of the step that failed; the
/// entries not yet removed stay. The root or a last name "." or ".." is refused.
Error remove(const Path& path, bool recursive) noexcept;

} // namespace quarn::file
