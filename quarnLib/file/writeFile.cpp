/*
 * Offers two ways to write a whole file. The atomic one prepares a temporary file completely and
 * then renames it over the target, so each step must succeed before the next, and a failure up to
 * the rename removes the temporary file. The plain one writes straight into the target through the
 * stream functions.
 */
#include "quarnLib/file/writeFile.h"

#include "quarnLib/error/guard.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/file/nativeStream.h"
#include "quarnLib/io/Fd.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/util/random.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quarn::file {

namespace {
using io::Fd;

// The default argument is evaluated at the call, so errno is taken before toMessage runs and could
// change it.
Error systemError(string::StrView step, const std::filesystem::path& path, const std::source_location& location,
                  int err = errno) {
    return Error(error::systemCode(err), toMessage(step, path), std::nullopt, location);
}
} // namespace

Error writeFileAtomic(const std::filesystem::path& path, string::StrView content, mode_t mode,
                      std::source_location location) noexcept {
    return guarded([&]() -> Error {
        const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
        // The same folder keeps both names on one file system, which rename needs. "/d/a.txt"
        // gives "/d/.a.txt.", up to 12 token characters and ".tmp".
        const std::filesystem::path temp =
            folder / ("." + path.filename().string() + "." + util::randomToken().substr(0, 12) + ".tmp");
        Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
        if (fd.get() < 0) return systemError("Failed to create", temp, location);
        auto removeTemp = [&] { ::unlink(temp.c_str()); };
        const char* data = content.data();
        std::size_t left = content.size();
        // write may take fewer bytes than offered: if 6 of 10 are taken, the next round offers the
        // last 4. Empty content skips the loop and leaves an empty file.
        while (left > 0) {
            const ssize_t n = ::write(fd.get(), data, left);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // The Error is made before the unlink, which could overwrite errno.
                Error e = systemError("Failed to write", temp, location);
                removeTemp();
                return e;
            }
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        // open reduces the mode by the umask (0666 under 022 creates 0644); fchmod sets it
        // exactly. The fsync must come before the rename, or a crash could leave the new name with
        // incomplete data.
        if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) {
            Error e = systemError("Failed to flush", temp, location);
            removeTemp();
            return e;
        }
        if (const int err = fd.close(); err != 0) {
            Error e = systemError("Failed to close", temp, location, err);
            removeTemp();
            return e;
        }
        if (::rename(temp.c_str(), path.c_str()) != 0) {
            Error e = systemError("Failed to replace", path, location);
            removeTemp();
            return e;
        }
        Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // The new content is already in place here, so this Error does not mean that the old file
        // was kept.
        if (dir.get() < 0 || ::fsync(dir.get()) != 0) return systemError("Failed to flush folder", folder, location);
        return Error(location);
    });
}

Error writeFile(const Path& path, memory::View<const unsigned char> data, Mode mode,
                std::source_location location) noexcept {
    ErrorOr<stream::Handle> opened = stream::open(path, mode, location);
    if (!opened.hasValue()) return opened.error();
    Error result = stream::write(*opened, 0, data, location);
    // Reached after a failed write too, so the handle is not left open.
    stream::close(*opened);
    return result;
}

} // namespace quarn::file
