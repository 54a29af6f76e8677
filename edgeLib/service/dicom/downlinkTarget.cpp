/*
 * Turns a routing path into folder names and a file name, and moves a file under those names below
 * a given folder. downlinkTarget works on text alone; its result feeds placeDownlinkFile, which
 * walks the folders by descriptor, opening each relative to the one before, so that a link put in
 * place of a folder cannot redirect the walk. makeDownlinkFolder has to have succeeded first, as
 * placeDownlinkFile opens the base folder but does not create it. The calls share no state except
 * the file system itself.
 */
#include "edgeLib/service/dicom/downlinkTarget.h"

#include "quarnLib/error/Code.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/file/move.h"
#include "quarnLib/file/ownership.h"
#include "quarnLib/io/Fd.h"
#include "quarnLib/string/toMessage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <source_location>
#include <string>

namespace edge::service::dcm {

namespace {

using quarn::string::Str;
using quarn::string::StrView;

quarn::Error invalidRoutingPath(StrView reason) {
    return quarn::makeError(quarn::error::Code::InvalidParam, quarn::toMessage("Invalid routing path:", reason));
}

// Takes the error number as a parameter because it is not always errno: some callers pass a fixed
// ENOTDIR or the number kept in EnteredFolder::err.
quarn::Error downlinkSystemError(StrView what, const quarn::file::Path& path, int err) {
    return quarn::Error(quarn::error::systemCode(err), quarn::toMessage(what, path), std::nullopt,
                        std::source_location::current());
}

// O_NOFOLLOW guards only the last component of a path, so `name` has to be a single component;
// both walks below pass one at a time.
quarn::io::Fd openFolderNoFollow(int parent, const char* name) {
    quarn::io::Fd fd;
    // Only an interrupted open is repeated; after any other failure errno is left for the caller
    // to read.
    do {
        fd = quarn::io::Fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    } while (!fd.valid() && errno == EINTR);
    return fd;
}

/// The folder at `path`, which may be reached through links.
quarn::io::Fd openFolder(const char* path) {
    quarn::io::Fd fd;
    do {
        fd = quarn::io::Fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    } while (!fd.valid() && errno == EINTR);
    return fd;
}

/// A folder entered by enterFolder: on failure `fd` is invalid, and `step` and
/// the system's `err` tell what failed.
struct EnteredFolder {
    quarn::io::Fd fd;
    bool created = false;
    StrView step;
    int err = 0;
};

/// The folder `name` below `parent`, made first (mode 0750, less the umask)
/// when it is missing, and opened without following a link.
EnteredFolder enterFolder(int parent, const char* name) {
    EnteredFolder entered;
    // Making the folder without looking first lets two threads race: the loser gets EEXIST and
    // simply opens the winner's folder. A file or link of that name gives EEXIST too, and is then
    // refused by the open below.
    entered.created = ::mkdirat(parent, name, 0750) == 0;
    if (!entered.created && errno != EEXIST) {
        entered.err = errno;
        entered.step = "Failed make path";
        return entered;
    }
    entered.fd = openFolderNoFollow(parent, name);
    if (!entered.fd.valid()) {
        entered.err = errno;
        entered.step = "Failed to open folder";
    }
    return entered;
}

} // namespace

quarn::file::Path DownlinkTarget::relative() const {
    quarn::file::Path path;
    for (const Str& folder : folders) path /= folder;
    path /= name;
    return path;
}

quarn::ErrorOr<DownlinkTarget> downlinkTarget(StrView itemPath, StrView extension) noexcept {
    return quarn::guarded([&]() -> quarn::ErrorOr<DownlinkTarget> {
        if (itemPath.empty()) return invalidRoutingPath("the path is empty");
        for (const char c : itemPath) {
            // Without the cast, bytes from 0x80 up would be negative where char is signed, and
            // UTF-8 names would be refused as control characters.
            const auto u = static_cast<unsigned char>(c);
            if (u < 0x20 || u == 0x7F) return invalidRoutingPath("the path holds a control character");
        }
        if (itemPath.front() == '/' || itemPath.front() == '\\')
            return invalidRoutingPath("the path is absolute");
        // "C:x" is refused even without a separator after the colon, while "ab:c" passes, as only
        // a colon in second place after a letter counts as a drive.
        if (itemPath.size() >= 2 && itemPath[1] == ':' &&
            ((itemPath[0] >= 'A' && itemPath[0] <= 'Z') || (itemPath[0] >= 'a' && itemPath[0] <= 'z')))
            return invalidRoutingPath("the path names a drive");

        std::vector<Str> components;
        std::size_t start = 0;
        // For "study\series\img" separators are found at 5 and 12, which yields "study" and
        // "series"; the third search finds none, so "img" is the last component and ends the loop.
        for (;;) {
            const std::size_t end = itemPath.find_first_of("/\\", start);
            const StrView component = itemPath.substr(start, end == StrView::npos ? StrView::npos : end - start);
            if (component == "..") return invalidRoutingPath("the path leads to a parent folder");
            // Refusing an empty or "." ending means that at least one component exists when the
            // loop ends, which the back() and pop_back() below rely on.
            if (end == StrView::npos) {
                if (component.empty() || component == ".") return invalidRoutingPath("the path ends without a name");
                components.emplace_back(component);
                break;
            }
            if (!component.empty() && component != ".") components.emplace_back(component);
            start = end + 1;
        }

        DownlinkTarget target;
        target.name = std::move(components.back());
        components.pop_back();
        target.folders = std::move(components);
        // With extension ".dcm", "img.v1.old" becomes "img.v1.dcm" and "img" becomes "img.dcm".
        if (const std::size_t dot = target.name.rfind('.'); dot != Str::npos) target.name.resize(dot);
        target.name.append(extension);
        return target;
    });
}

quarn::ErrorOr<bool> makeDownlinkFolder(const quarn::file::Path& folder) noexcept {
    return quarn::guarded([&]() -> quarn::ErrorOr<bool> {
        constexpr StrView failed = "Failed to create downlink folder";
        const std::filesystem::path& whole = folder.fsPath();
        struct stat existing {};
        // stat follows links, so a link to a folder counts as an existing folder and nothing is
        // made.
        if (::stat(whole.c_str(), &existing) == 0) {
            if (S_ISDIR(existing.st_mode)) return false;
            return downlinkSystemError(failed, folder, ENOTDIR);
        }
        // A dangling link also reports ENOENT and goes on to the walk below, where making the
        // folder meets EEXIST and the open refuses the link.
        if (errno != ENOENT) return downlinkSystemError(failed, folder, errno);

        // The part of the path that exists is the site's own: it is taken as it
        // is, links included. Only the missing rest is made below it.
        const std::filesystem::path relative = whole.relative_path();
        // For "/srv/a/b" with only "/srv" present, `made` starts as "/", grows to "/srv", and the
        // second loop makes "a" and "b". A relative path has no root, so `made` starts empty.
        std::filesystem::path made = whole.root_path();
        auto part = relative.begin();
        for (; part != relative.end(); ++part) {
            const std::string& name = part->native();
            if (name.empty() || name == ".") continue;
            const std::filesystem::path next = made / *part;
            struct stat found {};
            if (::stat(next.c_str(), &found) != 0) {
                // Stopping here leaves `part` at the first missing component, which is where the
                // second loop takes over.
                if (errno == ENOENT) break;
                return downlinkSystemError(failed, quarn::file::Path(next), errno);
            }
            if (!S_ISDIR(found.st_mode)) return downlinkSystemError(failed, quarn::file::Path(next), ENOTDIR);
            made = next;
        }

        // `made` is empty when a relative path has no existing part; its folders are then made
        // below the working directory.
        quarn::io::Fd current = openFolder(made.empty() ? "." : made.c_str());
        if (!current.valid()) return downlinkSystemError(failed, quarn::file::Path(made), errno);
        bool created = false;
        for (; part != relative.end(); ++part) {
            const std::string& name = part->native();
            if (name.empty() || name == ".") continue;
            made /= *part;
            EnteredFolder next = enterFolder(current.get(), name.c_str());
            if (!next.fd.valid()) return downlinkSystemError(failed, quarn::file::Path(made), next.err);
            // Exactly 0750, whatever the process's umask took away.
            if (next.created && ::fchmod(next.fd.get(), 0750) != 0)
                return downlinkSystemError(failed, quarn::file::Path(made), errno);
            // One new folder is enough for true; if another thread made all the missing ones
            // first, the result is false.
            created = created || next.created;
            current = std::move(next.fd);
        }
        return created;
    });
}

quarn::ErrorOr<quarn::file::Path> placeDownlinkFile(const quarn::file::Path& file, const quarn::file::Path& folder,
                                                    const DownlinkTarget& target) noexcept {
    return quarn::guarded([&]() -> quarn::ErrorOr<quarn::file::Path> {
        // The downlink folder itself is the configuration's: it is taken as it is.
        quarn::io::Fd current = openFolder(folder.fsPath().c_str());
        if (!current.valid()) return downlinkSystemError("Failed to open downlink folder", folder, errno);

        // Kept for error messages and the returned path only; the folders themselves are reached
        // through `current`.
        quarn::file::Path placed = folder;
        for (const Str& name : target.folders) {
            placed /= name;
            EnteredFolder next = enterFolder(current.get(), name.c_str());
            if (!next.fd.valid()) return downlinkSystemError(next.step, placed, next.err);
            current = std::move(next.fd);
        }

        {
            // Owner and mode are set through one descriptor, so both changes reach the same file,
            // and they come before the move so that the file never shows under its final name with
            // its old rights. O_NOFOLLOW refuses a link, and O_NONBLOCK keeps the open from
            // hanging on a FIFO.
            quarn::io::Fd in;
            do {
                in = quarn::io::Fd(::open(file.fsPath().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            } while (!in.valid() && errno == EINTR);
            if (!in.valid()) return downlinkSystemError("Failed to open", file, errno);
            if (quarn::Error e = quarn::file::takeOwnership(in.get(), file)) return e;
            if (::fchmod(in.get(), 0640) != 0) return downlinkSystemError("fchmod", file, errno);
        }

        // The move goes into the open folder `current`, not to a path that would be looked up
        // again. It returns the name really used, which can differ from target.name when that is
        // taken, so the result is built from `used`.
        quarn::ErrorOr<Str> used = quarn::file::moveNoReplaceInto(file, current.get(), target.name);
        if (!used) return std::move(used).error();
        // The new name is an entry of the folder, so the folder has to be flushed for the name to
        // survive a crash.
        if (::fsync(current.get()) != 0) return downlinkSystemError("Failed to flush folder", placed, errno);
        return placed / *used;
    });
}

} // namespace edge::service::dcm
