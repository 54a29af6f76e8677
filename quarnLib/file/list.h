#pragma once
// Listing the files of one folder.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/file/Path.h"

#include <optional>
#include <regex>
#include <vector>

namespace quarn::file {

/// The regular files directly inside `folder`, as full paths (folder plus name), in
/// the order in which the system enumerates them (not sorted). Sub-folders are not
/// entered. Entries are examined without following links: a symbolic link is
/// reported as a link and so left out, like folders, devices and sockets; an entry
/// that vanishes during the walk is skipped. With `filter`, only names (the last
/// component, as bytes; UTF-8 for names that are text) in which std::regex_search
/// finds the expression are kept: anchor it to match whole names ("\\.dcm$").
/// Any failure of the walk gives the Error of the caught exception and no list.
ErrorOr<std::vector<Path>> list(const Path& folder, const std::optional<std::regex>& filter = std::nullopt) noexcept;

} // namespace quarn::file
