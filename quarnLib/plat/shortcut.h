#pragma once
// Shortcuts: a link path ending in ".desktop" becomes a desktop entry file of
// type Application whose Exec line starts the target; any other link path becomes
// a symbolic link to the target. Both are replaced when they exist already.

#include "quarnLib/error/Error.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/file/Path.h"
#include "quarnLib/string/Str.h"

namespace quarn::plat {

/// Places a shortcut to `target` at `link`. The target must be valid UTF-8 without
/// control characters (InvalidParam otherwise). On failure a Warn record
/// "Failed to create shortcut" with the link, the target and the error is written
/// and the Error returned.
Error createShortcut(const file::Path& link, string::StrView target) noexcept;

/// The target of the shortcut at `link`: the program of a desktop entry's Exec
/// line, or what a symbolic link points to. On failure a Warn record
/// "Failed to load shortcut" with the link and the error is written and the
/// Error returned.
ErrorOr<string::Str> shortcutTarget(const file::Path& link) noexcept;

namespace internal {
/// `program` as the first argument of an Exec value: quoted when it holds a
/// reserved character, with the quoting and string escapes of desktop entries
/// and "%" doubled.
string::Str desktopExecArgument(string::StrView program);
/// The first argument of an Exec value, escapes undone. InvalidParam for a
/// value with an unterminated quote or no argument.
ErrorOr<string::Str> desktopExecProgram(string::StrView exec) noexcept;
} // namespace internal

} // namespace quarn::plat
