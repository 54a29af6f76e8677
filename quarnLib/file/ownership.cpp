/*
 * Gives a regular file to the process's effective user and group, then narrows its mode. The
 * overload taking only a path opens the file and hands the descriptor to the other, which checks
 * the type and makes the changes, skipping a change already in place. EPERM from either change
 * ends in success after a warning; other errors are returned.
 */
#include "quarnLib/file/ownership.h"

#include "quarnLib/error/Code.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/file/internal/opsSupport.h"
#include "quarnLib/io/Fd.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/string/toMessage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace quarn::file {

using io::Fd;
using internal::ops::systemError;

namespace {
std::atomic<bool> warnedNoRight{false};

/// Says once per process that ownership cannot be taken.
void warnNoRightOnce(const Path& path) noexcept {
    // exchange returns the old value, so of several threads arriving together only the first logs.
    if (warnedNoRight.exchange(true)) return;
    QUARN_LOG(log::Level::Warn, "No right to change file owners; files keep their owner and mode, first:", path);
}
} // namespace

Error takeOwnership(const Path& path) noexcept {
    return guarded([&]() -> Error {
        const auto location = std::source_location::current();
        Fd file;
        do {
            // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the fstat check in
            // the other overload then refuses it.
            file = Fd(::open(path.fsPath().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        } while (!file.valid() && errno == EINTR);
        if (!file.valid()) {
            const int err = errno;
            // O_NOFOLLOW makes open fail with ELOOP when the last name is a link, so a link gets
            // the same error as other entries that are not regular files.
            if (err == ELOOP)
                return makeError(error::Code::InvalidParam, toMessage("Not a regular file", path), std::nullopt,
                                 location);
            return systemError(err, toMessage("Failed to open", path), location);
        }
        return takeOwnership(file.get(), path);
    });
}

Error takeOwnership(int descriptor, const Path& path) noexcept {
    return guarded([&]() -> Error {
        const auto location = std::source_location::current();
        struct stat info {};
        if (::fstat(descriptor, &info) != 0) {
            const int err = errno;
            return systemError(err, toMessage("Failed to stat", path), location);
        }
        if (!S_ISREG(info.st_mode))
            return makeError(error::Code::InvalidParam, toMessage("Not a regular file", path), std::nullopt, location);

        const uid_t user = ::geteuid();
        const gid_t group = ::getegid();
        // The owner comes before the mode: on EPERM the function returns here, so the file keeps
        // both.
        if ((info.st_uid != user || info.st_gid != group) && ::fchown(descriptor, user, group) != 0) {
            const int err = errno;
            if (err != EPERM) return systemError(err, toMessage("fchown", path), location);
            warnNoRightOnce(path);
            return Error();
        }
        // The mask drops the file type but keeps the set-id and sticky bits: 0100600 gives 0600
        // and is left alone, 0104600 gives 04600 and is changed.
        if ((info.st_mode & 07777) != 0600 && ::fchmod(descriptor, 0600) != 0) {
            const int err = errno;
            if (err != EPERM) return systemError(err, toMessage("fchmod", path), location);
            warnNoRightOnce(path);
            return Error();
        }
        return Error();
    });
}

} // namespace quarn::file
