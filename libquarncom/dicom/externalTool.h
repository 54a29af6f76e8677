#pragma once
// Where the external conversion programs (ffmpeg, gdcmconv) are found.
//
// A program is looked up by name in a fixed list of folders: the folder of the
// running executable, then /usr/local/bin, then /usr/bin (where Debian installs
// them). The first folder that holds an executable regular file of that name
// wins. No search path of the environment and no setting take part, so what is
// started is always an absolute path chosen here.

#include "quarnLib/file/Path.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/util/Scope.h"

#include <vector>

namespace quarncom::internal {

/// The folders searched, in order: the executable's folder, /usr/local/bin,
/// /usr/bin; or the list set by overrideExternalToolFolders while it is active.
std::vector<quarn::file::Path> externalToolFolders();

/// The absolute path of the program `name` in the first of `folders` that holds
/// it as an executable regular file. When none does, the path in the first
/// folder, so that starting it fails with "Failed to start process" (ENOENT).
quarn::file::Path externalToolPath(quarn::string::StrView name, const std::vector<quarn::file::Path>& folders);

/// externalToolPath over externalToolFolders().
quarn::file::Path externalToolPath(quarn::string::StrView name);

/// Replaces the folder list for the life of the returned Scope (for tests that
/// stand in a program of their own or take one away). Not for concurrent use
/// with lookups on other threads.
quarn::Scope<> overrideExternalToolFolders(std::vector<quarn::file::Path> folders);

} // namespace quarncom::internal
