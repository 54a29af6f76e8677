#pragma once
// Taking ownership of a file for the service.

#include "quarnLib/error/Error.h"
#include "quarnLib/file/Path.h"

namespace quarn::file {

/// Makes the regular file at `path` belong to the service's own user and group
/// (the process's effective ids) with mode 0600. The file is opened without
/// following a link, and the changes are made on that open descriptor, so a link
/// or an entry swapped in meanwhile is never changed: a symbolic link, or anything
/// that is not a regular file, is refused (InvalidParam, "Not a regular file" +
/// path). When the process has no right to change the owner (neither root nor
/// CAP_CHOWN) nothing is changed, a warning says so once per process, and the
/// call succeeds. Other failures give the system code with "Failed to open",
/// "fchown" or "fchmod" + path.
Error takeOwnership(const Path& path) noexcept;

/// As above, on a file the caller has open: `descriptor` must be a regular file
/// (by fstat; else InvalidParam "Not a regular file" + path); `path` only names
/// it in messages. Nothing is looked up by name, so the file changed is exactly
/// the one open.
Error takeOwnership(int descriptor, const Path& path) noexcept;

} // namespace quarn::file
