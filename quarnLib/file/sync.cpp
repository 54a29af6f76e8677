/*
 * Both functions open the path anew and fsync that descriptor, which also flushes data written
 * earlier through other descriptors of the same file.
 */
#include "quarnLib/file/sync.h"

#include "quarnLib/error/guard.h"
#include "quarnLib/file/internal/opsSupport.h"
#include "quarnLib/io/Fd.h"
#include "quarnLib/string/toMessage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quarn::file {

using internal::ops::systemError;

namespace {
/// Opens `path` read-only with `flags` and fsyncs it; errno on failure, 0 on success.
int openAndSync(const Path& path, int flags) noexcept {
    io::Fd fd;
    do {
        // A failed open yields an empty Fd, and assigning it closes nothing, so errno still
        // belongs to open when the loop tests it.
        fd = io::Fd(::open(path.fsPath().c_str(), O_RDONLY | O_CLOEXEC | flags));
    } while (!fd.valid() && errno == EINTR);
    if (!fd.valid()) return errno;
    return ::fsync(fd.get()) == 0 ? 0 : errno;
}
} // namespace

Error syncFile(const Path& path) noexcept {
    return guarded([&]() -> Error {
        // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
        if (const int err = openAndSync(path, O_NOFOLLOW | O_NONBLOCK))
            return systemError(err, toMessage("Failed to flush", path), std::source_location::current());
        return Error();
    });
}

Error syncFolder(const Path& folder) noexcept {
    return guarded([&]() -> Error {
        // An empty path means the current folder; open would refuse the empty name.
        if (const int err = openAndSync(folder.empty() ? Path(".") : folder, O_DIRECTORY))
            return systemError(err, toMessage("Failed to flush folder", folder), std::source_location::current());
        return Error();
    });
}

} // namespace quarn::file
