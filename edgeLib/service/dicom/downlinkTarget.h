#pragma once
// Where a downlink routing lands: the routing path the cloud gives, confined to
// the downlink folder, and the placement of the file there.
//
//   auto target = downlinkTarget("study\\series\\img", ".dcm");   // {"study", "series"}, "img.dcm"
//   auto placed = placeDownlinkFile(tempFile, downlinkFolder, *target);
//
// The cloud writes its paths for the platform it was made for: "/" and "\" both
// separate. Nothing the cloud sends can make a file appear outside the downlink
// folder: absolute paths, "..", control characters and empty paths are refused,
// and the folders on the way are created and entered one by one without
// following links, so a link planted inside the downlink folder leads nowhere.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/file/Path.h"
#include "quarnLib/string/Str.h"

#include <vector>

namespace edge::service::dcm {

/// A routing path made safe: the folders below the downlink folder, in order,
/// and the file's name with its extension.
struct DownlinkTarget {
    std::vector<quarn::string::Str> folders;
    quarn::string::Str name;

    /// "a/b/name.dcm": the path relative to the downlink folder.
    quarn::file::Path relative() const;
};

/// Reads the routing path `itemPath`: its components are separated by "/" or
/// "\"; empty and "." components are skipped. The last component is the name,
/// whose extension (from its last dot on) is replaced by `extension`, or which
/// gets `extension` appended when it has none. InvalidParam "Invalid routing
/// path" and the reason for: an empty path, an absolute one (a leading separator
/// or a drive "X:"), a ".." component, a NUL or other control character, or a
/// path without a name at its end ("a/", ".").
quarn::ErrorOr<DownlinkTarget> downlinkTarget(quarn::string::StrView itemPath,
                                              quarn::string::StrView extension) noexcept;

/// Makes sure that the downlink folder `folder` exists; returns whether this call
/// created it. An existing folder (or link to one) is taken as it is. For a
/// missing one, the part of the path that exists is taken as it is too, links
/// included (a file there fails it with ENOTDIR); the missing folders below it
/// are made, each new one mode 0750, one folder at a time without following a
/// link: a link (a dangling one, say) or a file found where a folder is to be
/// made fails it (the system's ELOOP or ENOTDIR), as does any other failure,
/// with "Failed to create downlink folder" and the path where it stopped. Safe
/// to call from several threads at once.
quarn::ErrorOr<bool> makeDownlinkFolder(const quarn::file::Path& folder) noexcept;

/// Moves `file` (a complete, flushed regular file) to `target` below `folder`:
/// each folder of the target is created when missing (mode 0750) and opened
/// without following a link, the file is given to the service's user with mode
/// 0640 (readable by the consumers' group) and moved under the target's name, or
/// the first free "<stem>_<n><ext>" when that is taken: nothing is ever replaced.
/// The folder is flushed afterwards. Returns the path of the placed file. Any
/// failure leaves `file` where it was (a link on the way: the system's ELOOP or
/// ENOTDIR).
quarn::ErrorOr<quarn::file::Path> placeDownlinkFile(const quarn::file::Path& file, const quarn::file::Path& folder,
                                                    const DownlinkTarget& target) noexcept;

} // namespace edge::service::dcm
