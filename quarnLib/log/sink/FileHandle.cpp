/*
 * Wraps the system calls on a log file's descriptor and returns each failure as an Error value.
 * The handle goes from closed to open and back: a second open without a close is refused, and
 * write and length need an open file. The path is kept beside the descriptor so that later
 * messages can name the file.
 */
#include "quarnLib/log/sink/FileHandle.h"

#include "quarnLib/error/guard.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/string/toMessage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quarn::log::sink {

namespace {
Error systemError(int err, string::StrView step, const std::filesystem::path& path,
                  const std::source_location& location) {
    return Error(error::systemCode(err), toMessage(step, path), location);
}
} // namespace

Error FileHandle::open(const std::filesystem::path& path, const std::source_location& location) noexcept {
    return guarded([&]() -> Error {
        if (isOpen()) return Error(error::Code::InvalidParam, toMessage("File already open", path_), location);
        io::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, createMode));
        // errno is read right after the failed call, before another call can change it.
        if (!fd.valid()) return systemError(errno, "Failed to open", path, location);
        fd_ = std::move(fd);
        path_ = path;
        return Error(location);
    });
}

Error FileHandle::write(string::StrView bytes, const std::source_location& location) noexcept {
    return guarded([&]() -> Error {
        // Comes before the open test, so an empty text gives InvalidParam on a closed handle too.
        if (bytes.empty()) return Error(error::Code::InvalidParam, toMessage("Write of 0", path_), location);
        if (!isOpen()) return Error(error::Code::InvalidState, "File not open", location);
        const char* data = bytes.data();
        std::size_t left = bytes.size();
        while (left > 0) {
            const ssize_t n = ::write(fd_.get(), data, left);
            // An interrupted call has written nothing, so the same bytes are tried again.
            if (n < 0 && errno == EINTR) continue;
            // A write that makes no progress (n == 0) would loop for ever.
            if (n <= 0) return systemError(n < 0 ? errno : EIO, "Failed to write", path_, location);
            // After 60 of 100 bytes the next call starts at byte 60 with 40 left. A later failure
            // leaves the first part in the file.
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        return Error(location);
    });
}

ErrorOr<std::uint64_t> FileHandle::length(const std::source_location& location) const noexcept {
    return guarded([&]() -> ErrorOr<std::uint64_t> {
        struct stat st {};
        if (!isOpen()) return Error(error::Code::InvalidState, "File not open", location);
        if (::fstat(fd_.get(), &st) != 0) return systemError(errno, "Failed to get file length", path_, location);
        return static_cast<std::uint64_t>(st.st_size);
    });
}

void FileHandle::close() noexcept {
    fd_.reset();
    path_.clear();
}

} // namespace quarn::log::sink
