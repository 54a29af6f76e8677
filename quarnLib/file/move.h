#pragma once
// Renaming (moving) and copying files.

#include "quarnLib/error/Error.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/file/Path.h"

#include <cstdint>

namespace quarn::file {

/// Renames or moves a file or folder; an existing file at `target` is replaced.
/// A regular file moves to another file system too: it is copied to a new
/// temporary file beside `target` (same mode and times), flushed, renamed over
/// `target`, and only then is the source removed, so a crash leaves the old target
/// or the complete new one, never a part. Folders and links do not cross file
/// systems. No retry. Failure: "Failed to rename" + source + "=>" + target.
Error rename(const Path& source, const Path& target) noexcept;

/// Moves `source` to `target` without ever replacing anything: when `target` is
/// taken, the first free name of "<stem>_1<ext>", "<stem>_2<ext>", ... (then a
/// random suffix) in the same folder is used, each claimed atomically
/// (renameat2 with RENAME_NOREPLACE), and returns the name used. Any entry moves
/// within one file system (a link moves as the link). A regular file moves to
/// another file system too: it is copied to a temporary file beside the target,
/// flushed, given the free name, the folder flushed, and only then is the source
/// removed. Failure: "Failed to move" + source + "=>" + target.
ErrorOr<Path> moveNoReplace(const Path& source, const Path& target) noexcept;

/// moveNoReplace into the folder open as `folder` (a descriptor of a folder),
/// under the name `name` (one path component) or its first free alternative;
/// returns the name used. The target folder is never looked up by name again, so
/// a link planted on the way to it after it was opened changes nothing. Across
/// file systems, a regular file is copied as moveNoReplace copies it (temporary
/// file in `folder`, flushed, claimed, folder flushed, source removed). Failure:
/// "Failed to move" + source + "=>" + `name`.
ErrorOr<string::Str> moveNoReplaceInto(const Path& source, int folder, string::StrView name) noexcept;

/// Copies a file (following a link at `source`) to a new file `target` with the
/// source's permission bits; an existing `target` (even a dangling link) is an
/// error, and a failed copy removes the partial target. A folder is copied as the
/// standard library's copy without options does it. Failure: "Failed to copy" +
/// source + "=>" + target.
Error copy(const Path& source, const Path& target) noexcept;

/// Copies the file open at `source` to a new file `target` of mode 0600: its
/// bytes from the start, read at explicit offsets (the descriptor's position
/// stays), at most `length` of them, so bytes a writer appends meanwhile are
/// not taken. `target` is created exclusively without following a link: an
/// existing one (even a dangling link) is an error. A failed copy removes the
/// partial target. Failure: "Failed to copy descriptor" + source + "=>" + target.
Error copyOpen(int source, const Path& target, std::uint64_t length) noexcept;

} // namespace quarn::file
