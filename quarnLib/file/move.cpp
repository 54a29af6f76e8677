#include "quarnLib/file/move.h"

#include "quarnLib/error/guard.h"
#include "quarnLib/file/internal/opsSupport.h"
#include "quarnLib/io/Fd.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/util/random.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace quarn::file {

using io::Fd;
using internal::ops::systemError;

namespace {

Fd openRetry(const char* name, int flags, mode_t mode = 0) noexcept {
    for (;;) {
        Fd fd(::open(name, flags, mode));
        if (fd.valid() || errno != EINTR) return fd;
    }
}

/// Copies the bytes of `in` to `out` at explicit offsets from 0, at most
/// `limit` of them; errno on failure. A source that shrinks meanwhile ends the
/// copy at its new end.
int copyBytes(int in, int out, std::uint64_t limit = UINT64_MAX) noexcept {
    constexpr std::uint64_t chunk = std::uint64_t{1} << 30;
    loff_t inOffset = 0;
    loff_t outOffset = 0;
    bool kernelCopy = true;
    for (;;) {
        const std::uint64_t left = limit - static_cast<std::uint64_t>(inOffset);
        if (left == 0) return 0;
        const auto want = static_cast<std::size_t>(std::min(left, chunk));
        if (kernelCopy) {
            const ssize_t n = ::copy_file_range(in, &inOffset, out, &outOffset, want, 0);
            if (n > 0) continue;
            if (n == 0) return 0;
            if (errno == EINTR) continue;
            // Not offered between these files: copy through a buffer instead.
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM)
                return errno;
            kernelCopy = false;
        }
        char buffer[64 * 1024];
        const ssize_t n = ::pread(in, buffer, std::min(sizeof buffer, want), inOffset);
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        inOffset += n;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::pwrite(out, buffer + done, static_cast<std::size_t>(n - done), outOffset);
            if (w < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            done += w;
            outOffset += w;
        }
    }
}

int flushFolder(const std::filesystem::path& folder) noexcept {
    const Fd fd = openRetry(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!fd.valid()) return errno;
    return ::fsync(fd.get()) == 0 ? 0 : errno;
}

/// Opens `source` for a move across file systems: a regular file, no link
/// followed; errno on failure (EXDEV for anything that cannot cross).
int openMoveSource(const Path& source, Fd& in, struct stat& info) noexcept {
    in = openRetry(source.fsPath().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (!in.valid()) return errno == ELOOP ? EXDEV : errno;
    if (::fstat(in.get(), &info) != 0) return errno;
    return S_ISREG(info.st_mode) ? 0 : EXDEV;
}

/// Copies the open file `in` (status `info`) to a new temporary file beside
/// `target` with the same mode and times, flushed to disk; errno on failure, when
/// nothing is left behind. `temp` receives the temporary file's name.
int copyToTempBeside(int in, const struct stat& info, const std::filesystem::path& target,
                     std::filesystem::path& temp) {
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    temp = folder / ("." + target.filename().native() + "." + util::randomToken().substr(0, 12) + ".tmp");
    Fd out = openRetry(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!out.valid()) return errno;
    const timespec times[2] = {info.st_atim, info.st_mtim};
    int err = copyBytes(in, out.get());
    if (!err && ::fchmod(out.get(), info.st_mode & 07777) != 0) err = errno;
    if (!err && ::futimens(out.get(), times) != 0) err = errno;
    if (!err && ::fsync(out.get()) != 0) err = errno;
    if (const int closeErr = out.close(); !err) err = closeErr;
    if (err) ::unlink(temp.c_str());
    return err;
}

/// Moves a regular file to another file system; errno on failure. The target
/// appears complete or not at all; the source goes only after the target is safe.
int moveAcross(const Path& source, const Path& target) {
    Fd in;
    struct stat info {};
    if (const int err = openMoveSource(source, in, info)) return err;
    const std::filesystem::path& to = target.fsPath();
    std::filesystem::path temp;
    if (const int err = copyToTempBeside(in.get(), info, to, temp)) return err;
    if (::rename(temp.c_str(), to.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return err;
    }
    if (const int flushErr = flushFolder(to.has_parent_path() ? to.parent_path() : ".")) return flushErr;
    return ::unlink(source.fsPath().c_str()) == 0 ? 0 : errno;
}

/// Copies a regular file to a new file; errno on failure.
int copyFile(const Path& source, const Path& target) {
    const Fd in = openRetry(source.fsPath().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (!in.valid()) return errno;
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) return errno;
    if (!S_ISREG(info.st_mode)) return EINVAL;
    const char* to = target.fsPath().c_str();
    Fd out = openRetry(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!out.valid()) return errno;
    int err = copyBytes(in.get(), out.get());
    if (!err && ::fchmod(out.get(), info.st_mode & 07777) != 0) err = errno;
    if (const int closeErr = out.close(); !err) err = closeErr;
    if (err) ::unlink(to); // created exclusively above: it is ours
    return err;
}

/// Copies the open file `in` to the new file `to` (mode 0600); errno on failure,
/// when nothing is left behind.
int copyOpenFile(int in, const char* to, std::uint64_t length) {
    Fd out = openRetry(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!out.valid()) return errno;
    int err = copyBytes(in, out.get(), length);
    if (const int closeErr = out.close(); !err) err = closeErr;
    if (err) ::unlink(to); // created exclusively above: it is ours
    return err;
}

/// The n-th other name for `target`: "<stem>_<n><ext>" for n up to 1000, then a
/// random suffix.
std::filesystem::path alternativeName(const std::filesystem::path& target, unsigned n) {
    const std::string stem = target.stem().native();
    const std::string ext = target.extension().native();
    const std::string suffix = n <= 1000 ? std::to_string(n) : std::string(util::randomToken().substr(0, 12));
    return target.parent_path() / (stem + "_" + suffix + ext);
}

/// Gives `from` the first free name of `target` and its alternatives; errno on
/// failure. `used` receives the name taken.
int claimName(const std::filesystem::path& from, const std::filesystem::path& target,
              std::filesystem::path& used) noexcept {
    for (unsigned n = 0; n < 1100; ++n) {
        used = n == 0 ? target : alternativeName(target, n);
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, used.c_str(), RENAME_NOREPLACE) == 0) return 0;
        if (errno == EINTR) {
            --n;
            continue;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

/// moveAcross without replacing: the copy takes the first free name.
int moveAcrossNoReplace(const Path& source, const std::filesystem::path& target, std::filesystem::path& used) {
    Fd in;
    struct stat info {};
    if (const int err = openMoveSource(source, in, info)) return err;
    std::filesystem::path temp;
    if (const int err = copyToTempBeside(in.get(), info, target, temp)) return err;
    if (const int err = claimName(temp, target, used)) {
        ::unlink(temp.c_str());
        return err;
    }
    if (const int flushErr = flushFolder(target.has_parent_path() ? target.parent_path() : ".")) return flushErr;
    return ::unlink(source.fsPath().c_str()) == 0 ? 0 : errno;
}

/// The n-th other name for `name` in one folder (see alternativeName).
std::string alternativeNameIn(const std::string& name, unsigned n) {
    return alternativeName(std::filesystem::path(name), n).native();
}

/// claimName within one target folder open as `folder`: `from` is a name
/// relative to `fromFolder` (or a path, with AT_FDCWD).
int claimNameIn(int fromFolder, const char* from, int folder, const std::string& name, std::string& used) noexcept {
    for (unsigned n = 0; n < 1100; ++n) {
        used = n == 0 ? name : alternativeNameIn(name, n);
        if (::renameat2(fromFolder, from, folder, used.c_str(), RENAME_NOREPLACE) == 0) return 0;
        if (errno == EINTR) {
            --n;
            continue;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

/// moveAcrossNoReplace into the folder open as `folder`.
int moveAcrossInto(const Path& source, int folder, const std::string& name, std::string& used) {
    Fd in;
    struct stat info {};
    if (const int err = openMoveSource(source, in, info)) return err;
    const std::string temp = "." + name + "." + std::string(util::randomToken().substr(0, 12)) + ".tmp";
    Fd out;
    do {
        out = Fd(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    } while (!out.valid() && errno == EINTR);
    if (!out.valid()) return errno;
    const timespec times[2] = {info.st_atim, info.st_mtim};
    int err = copyBytes(in.get(), out.get());
    if (!err && ::fchmod(out.get(), info.st_mode & 07777) != 0) err = errno;
    if (!err && ::futimens(out.get(), times) != 0) err = errno;
    if (!err && ::fsync(out.get()) != 0) err = errno;
    if (const int closeErr = out.close(); !err) err = closeErr;
    if (!err) err = claimNameIn(folder, temp.c_str(), folder, name, used);
    if (err) {
        ::unlinkat(folder, temp.c_str(), 0);
        return err;
    }
    if (::fsync(folder) != 0) return errno;
    return ::unlink(source.fsPath().c_str()) == 0 ? 0 : errno;
}

} // namespace

ErrorOr<string::Str> moveNoReplaceInto(const Path& source, int folder, string::StrView name) noexcept {
    return guarded([&]() -> ErrorOr<string::Str> {
        const std::string target(name);
        std::string used;
        int err = target.empty() || target == "." || target == ".." || target.find('/') != std::string::npos
                      ? EINVAL
                      : claimNameIn(AT_FDCWD, source.fsPath().c_str(), folder, target, used);
        if (err == EXDEV) err = moveAcrossInto(source, folder, target, used);
        if (err)
            return systemError(err, toMessage("Failed to move", source, "=>", name), std::source_location::current());
        return string::Str(used);
    });
}

ErrorOr<Path> moveNoReplace(const Path& source, const Path& target) noexcept {
    return guarded([&]() -> ErrorOr<Path> {
        std::filesystem::path used;
        int err = claimName(source.fsPath(), target.fsPath(), used);
        if (err == EXDEV) err = moveAcrossNoReplace(source, target.fsPath(), used);
        if (err)
            return systemError(err, toMessage("Failed to move", source, "=>", target), std::source_location::current());
        return Path(used);
    });
}

Error rename(const Path& source, const Path& target) noexcept {
    return guarded([&]() -> Error {
        int err = 0;
        if (::rename(source.fsPath().c_str(), target.fsPath().c_str()) != 0) {
            err = errno;
            if (err == EXDEV) err = moveAcross(source, target);
        }
        if (err)
            return systemError(err, toMessage("Failed to rename", source, "=>", target),
                               std::source_location::current());
        return Error();
    });
}

Error copy(const Path& source, const Path& target) noexcept {
    return guarded([&]() -> Error {
        std::error_code ec;
        struct stat info {};
        if (::stat(source.fsPath().c_str(), &info) != 0)
            ec = error::systemCode(errno);
        else if (S_ISREG(info.st_mode))
            ec = error::systemCode(copyFile(source, target));
        else
            std::filesystem::copy(source.fsPath(), target.fsPath(), ec);
        if (ec)
            return systemError(ec, toMessage("Failed to copy", source, "=>", target),
                               std::source_location::current());
        return Error();
    });
}

Error copyOpen(int source, const Path& target, std::uint64_t length) noexcept {
    return guarded([&]() -> Error {
        if (const int err = copyOpenFile(source, target.fsPath().c_str(), length))
            return systemError(err, toMessage("Failed to copy descriptor", source, "=>", target),
                               std::source_location::current());
        return Error();
    });
}

} // namespace quarn::file
