/*
 * Creates folders and empty files, each call returning its failure as an Error, with exceptions
 * caught by guarded(). makePath leaves the walk to the standard library, makePrivateFolder makes
 * the levels itself so that each new one is created with mode 0700, and touch creates only the
 * file.
 */
#include "quarnLib/file/create.h"

#include "quarnLib/error/Code.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/file/internal/opsSupport.h"
#include "quarnLib/io/Fd.h"
#include "quarnLib/string/toMessage.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace quarn::file {

using io::Fd;
using internal::ops::systemError;

Error makePath(const Path& path, bool isFolder) noexcept {
    return guarded([&]() -> Error {
        const Path folder = isFolder ? path : path.parent();
        std::error_code ec;
        // A bare name such as "a.txt" has an empty parent, so with isFolder false it ends here as
        // EINVAL.
        if (folder.empty())
            ec = error::systemCode(EINVAL);
        else
            std::filesystem::create_directories(folder.fsPath(), ec);
        if (ec) return systemError(ec, toMessage("Failed make path", path), std::source_location::current());
        return Error();
    });
}

Error makePrivateFolder(const Path& folder) noexcept {
    return guarded([&]() -> Error {
        const auto failed = [](int err, const std::filesystem::path& at) {
            return systemError(err, toMessage("Failed make private folder", Path(at)), std::source_location::current());
        };
        if (folder.empty()) return failed(EINVAL, folder.fsPath());
        std::filesystem::path made;
        // For "/a/b" this tries "/", "/a" and "/a/b" in turn. EEXIST is accepted when stat, which
        // follows links, finds a folder there, and otherwise becomes ENOTDIR.
        for (const std::filesystem::path& part : folder.fsPath()) {
            made /= part;
            if (::mkdir(made.c_str(), 0700) == 0) continue;
            const int err = errno;
            struct stat existing {};
            if (err != EEXIST || ::stat(made.c_str(), &existing) != 0 || !S_ISDIR(existing.st_mode))
                return failed(err == EEXIST ? ENOTDIR : err, made);
        }
        // Needed for a new folder too, since the mode given to mkdir is reduced by the umask.
        if (::chmod(folder.fsPath().c_str(), 0700) != 0) return failed(errno, folder.fsPath());
        return Error();
    });
}

Error touch(const Path& path) noexcept {
    return guarded([&]() -> Error {
        struct stat parent {};
        const Path folder = path.parent();
        if (folder.empty() || ::stat(folder.fsPath().c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode))
            return makeError(error::Code::InvalidParam, toMessage("Cannot touch path", path), std::nullopt,
                             std::source_location::current());
        Fd file;
        do {
            // Without O_TRUNC or O_EXCL an existing file opens with its content intact; O_RDWR
            // makes one that cannot be written fail.
            file = Fd(::open(path.fsPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640));
        } while (!file.valid() && errno == EINTR);
        if (!file.valid()) {
            const int err = errno;
            return systemError(err, toMessage("Failed to open", path), std::source_location::current());
        }
        if (const int err = file.close())
            return systemError(err, toMessage("Failed to close", path), std::source_location::current());
        return Error();
    });
}

} // namespace quarn::file
