/*
 * Answers each question with a fresh system query, so nothing is cached and an answer can be out
 * of date as soon as it is returned. The yes/no tests and the time queries share readStatus, whose
 * flag decides whether a link or its target is examined; the others use the std::filesystem calls
 * that report through an error_code. The plain bool tests fold a failure into false, while the
 * ErrorOr queries keep the system code.
 */
#include "quarnLib/file/status.h"

#include "quarnLib/error/guard.h"
#include "quarnLib/file/internal/opsSupport.h"
#include "quarnLib/string/toMessage.h"

#include <sys/stat.h>

#include <cerrno>

namespace quarn::file {

using internal::ops::systemError;

namespace {
/// lstat(2) or stat(2); errno on failure, 0 on success.
int readStatus(const Path& path, struct stat& out, bool followLinks) noexcept {
    const char* name = path.fsPath().c_str();
    const int rc = followLinks ? ::stat(name, &out) : ::lstat(name, &out);
    // errno means something only after a failed call, so it is read only then and before anything
    // else can change it.
    return rc == 0 ? 0 : errno;
}
} // namespace

bool exists(const Path& path) noexcept {
    struct stat info {};
    return readStatus(path, info, false) == 0;
}

ErrorOr<std::filesystem::file_status> stat(const Path& path) noexcept {
    return guarded([&]() -> ErrorOr<std::filesystem::file_status> {
        std::error_code ec;
        const std::filesystem::file_status status = std::filesystem::status(path.fsPath(), ec);
        // The standard call reports a missing path twice, through ec and as type not_found;
        // testing ec first is what makes it an Error here.
        if (ec) return systemError(ec, toMessage("Failed to stat", path), std::source_location::current());
        return status;
    });
}

bool isFile(const Path& path) noexcept {
    struct stat info {};
    // The mode is examined only after a successful read. For a link, lstat gives the link's own
    // type, so the test is false even when the target is a regular file.
    return readStatus(path, info, false) == 0 && S_ISREG(info.st_mode);
}

bool isDirectory(const Path& path) noexcept {
    struct stat info {};
    return readStatus(path, info, true) == 0 && S_ISDIR(info.st_mode);
}

bool isRegularFile(const Path& path) noexcept {
    struct stat info {};
    return readStatus(path, info, true) == 0 && S_ISREG(info.st_mode);
}

ErrorOr<bool> isEmpty(const Path& path) noexcept {
    return guarded([&]() -> ErrorOr<bool> {
        std::error_code ec;
        // The standard call looks at the type first: a folder is tested for entries, a file for
        // size 0.
        const bool empty = std::filesystem::is_empty(path.fsPath(), ec);
        if (ec) return systemError(ec, "Failed to is_empty", std::source_location::current());
        return empty;
    });
}

ErrorOr<std::uint64_t> length(const Path& path) noexcept {
    return guarded([&]() -> ErrorOr<std::uint64_t> {
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(path.fsPath(), ec);
        // On failure file_size returns the largest uintmax_t, so ec has to be tested before the
        // size is used.
        if (ec) return systemError(ec, toMessage("Failed to get length", path), std::source_location::current());
        return static_cast<std::uint64_t>(size);
    });
}

ErrorOr<std::chrono::system_clock::time_point> mtime(const Path& path) noexcept {
    return guarded([&]() -> ErrorOr<std::chrono::system_clock::time_point> {
        struct stat info {};
        if (const int err = readStatus(path, info, true))
            return systemError(err, toMessage("Failed to get mtime", path), std::source_location::current());
        // The nanoseconds are left out: 5.9 s after the epoch reads as 5 s. Negative seconds are
        // raised to 0.
        const auto seconds = info.st_mtim.tv_sec < 0 ? 0 : info.st_mtim.tv_sec;
        return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
    });
}

ErrorOr<bool> lastModifiedAtLeast(const Path& path, time::Duration age) noexcept {
    return guarded([&]() -> ErrorOr<bool> {
        struct stat info {};
        if (const int err = readStatus(path, info, true))
            return systemError(err, "Failed to last_write_time", std::source_location::current());
        // The wall clock is needed here because file times count from the same epoch; setting the
        // clock therefore changes a file's age.
        const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        // 128 bits: a file time far from now cannot overflow the difference.
        const __int128 written = static_cast<__int128>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
        // All three values count nanoseconds. Written at 10 s and asked at 15 s, the difference is
        // 5'000'000'000, so an age of 5 s is reached. A file dated 1 s ahead gives -1'000'000'000
        // and fails even for age 0.
        return static_cast<__int128>(now) - written >= static_cast<__int128>(age.count());
    });
}

} // namespace quarn::file
