#include "quarnLib/file/remove.h"

#include "quarnLib/error/guard.h"
#include "quarnLib/file/internal/opsSupport.h"
#include "quarnLib/io/Fd.h"
#include "quarnLib/string/toMessage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace quarn::file {

using io::Fd;
using internal::ops::systemError;

namespace {

constexpr int folderAttempts = 10;

int removeEntry(int parentFd, const char* name) noexcept;

/// The names in an open folder, without "." and ".."; errno on failure.
int readNames(int folderFd, std::vector<std::string>& names) {
    Fd copy(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) return errno;
    DIR* dir = ::fdopendir(copy.get());
    if (dir == nullptr) return errno;
    // The listing owns the copy now.
    (void)copy.release();
    int err = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            err = errno;
            break;
        }
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return err;
}

/// Removes every entry of an open folder; errno of the first failure.
int removeContents(int folderFd) {
    // The names are read first and the listing closed, so that each level of
    // the tree holds one descriptor only.
    std::vector<std::string> names;
    if (const int err = readNames(folderFd, names)) return err;
    for (const std::string& name : names)
        if (const int err = removeEntry(folderFd, name.c_str())) return err;
    return 0;
}

/// Removes the entry `name` of the folder `parentFd`, a folder with its content;
/// errno on failure, 0 when removed or already gone.
int removeEntry(int parentFd, const char* name) noexcept {
    try {
        for (int attempt = 1;; ++attempt) {
            struct stat info {};
            if (::fstatat(parentFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
            if (!S_ISDIR(info.st_mode)) {
                if (::unlinkat(parentFd, name, 0) == 0 || errno == ENOENT) return 0;
                if (errno != EISDIR || attempt >= folderAttempts) return errno;
                continue; // it became a folder meanwhile
            }
            const Fd folder(::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!folder.valid()) {
                if (errno == ENOENT) return 0;
                // ELOOP / ENOTDIR: replaced by a link or a file since the check.
                if ((errno != ELOOP && errno != ENOTDIR) || attempt >= folderAttempts) return errno;
                continue;
            }
            if (const int err = removeContents(folder.get())) return err;
            if (::unlinkat(parentFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
            if ((errno != ENOTEMPTY && errno != EEXIST) || attempt >= folderAttempts) return errno;
        }
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

/// The folder part and the last name of a path's text, trailing separators dropped.
std::pair<std::string, std::string> splitLast(std::string text) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const std::size_t slash = text.rfind('/');
    if (slash == std::string::npos) return {".", text};
    return {slash == 0 ? "/" : text.substr(0, slash), text.substr(slash + 1)};
}

} // namespace

Error remove(const Path& path, bool recursive) noexcept {
    return guarded([&]() -> Error {
        if (!recursive) {
            std::error_code ec;
            std::filesystem::remove(path.fsPath(), ec);
            if (ec) return systemError(ec, toMessage("Failed to remove", path), std::source_location::current());
            return Error();
        }
        const auto [folderText, name] = splitLast(path.fsPath().c_str());
        int err = 0;
        if (name.empty() || name == "." || name == "..") {
            err = EINVAL;
        } else {
            const Fd folder(::open(folderText.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (folder.valid())
                err = removeEntry(folder.get(), name.c_str());
            else if (errno != ENOENT)
                err = errno;
        }
        if (err) return systemError(err, toMessage("Failed to remove", path), std::source_location::current());
        return Error();
    });
}

} // namespace quarn::file
