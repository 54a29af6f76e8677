/*
 * Keeps a descriptor, a C stream made on demand and a byte offset in step. open() or openRegular()
 * fills the members; write() and __ioRead() then pass the offset explicitly and advance it on
 * success. flush() and seek() go through dispatch(), which prefers the C stream once file() has
 * made one. close() returns the members to the closed state, and the destructor and move
 * assignment rely on it.
 */
#include "quarnLib/file/Stream.h"

#include "quarnLib/error/Code.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/string/toMessage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace quarn::file {

Stream::Stream(const Path& path, Mode mode, std::source_location location) {
    if (Error e = open(path, mode, location)) throw e;
}

// The source is reset member by member, above all handle_ and file_: two objects holding the same
// descriptor would both close it. Moving alone does not promise an empty path.
Stream::Stream(Stream&& other) noexcept
    : path_(std::move(other.path_)),
      mode_(std::exchange(other.mode_, Mode{})),
      handle_(std::exchange(other.handle_, stream::invalidHandle)),
      file_(std::exchange(other.file_, nullptr)),
      position_(std::exchange(other.position_, 0)) {
    other.path_ = Path();
}

Stream& Stream::operator=(Stream&& other) noexcept {
    // Without this test a self-assignment would close the file and take over its own emptied
    // members.
    if (this != &other) {
        close();
        path_ = std::exchange(other.path_, Path());
        mode_ = std::exchange(other.mode_, Mode{});
        handle_ = std::exchange(other.handle_, stream::invalidHandle);
        file_ = std::exchange(other.file_, nullptr);
        position_ = std::exchange(other.position_, 0);
    }
    return *this;
}

Stream::~Stream() { close(); }

Error Stream::open(const Path& path, Mode mode, std::source_location location) noexcept {
    if (isOpen()) return makeError(error::Code::InvalidParam, "File already open", std::nullopt, location);
    ErrorOr<Handle> opened = stream::open(path, mode, location);
    if (!opened.hasValue()) return opened.error();
    // The handle is stored before the length query, so when that fails the stream is open and
    // close() can release it. With append, a file of 120 bytes starts at position 120 and a write
    // of 30 bytes moves it to 150.
    handle_ = *opened;
    mode_ = mode;
    position_ = 0;
    return guarded([&] {
        path_ = path;
        if (mode.append) position_ = stream::length(handle_, location).value();
    }, location);
}

Error Stream::openRegular(const Path& path, std::source_location location) noexcept {
    if (isOpen()) return makeError(error::Code::InvalidParam, "File already open", std::nullopt, location);
    return guarded([&]() -> Error {
        int fd = -1;
        do {
            fd = ::open(path.fsPath().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            const int err = errno;
            // O_NOFOLLOW makes a link in the last component fail with ELOOP. Too many links
            // earlier in the path give the same code and thus the same message.
            if (err == ELOOP)
                return makeError(error::Code::InvalidParam, toMessage("Not a regular file", path), std::nullopt,
                                 location);
            return Error(error::systemCode(err), toMessage("Failed to open", path), std::nullopt, location);
        }
        struct stat info {};
        if (::fstat(fd, &info) != 0) {
            const int err = errno;
            stream::close(fd);
            return Error(error::systemCode(err), toMessage("Failed to stat", path), std::nullopt, location);
        }
        // The check is on the open descriptor, not the path, so it holds for the file actually
        // opened even if the name is replaced meanwhile.
        if (!S_ISREG(info.st_mode)) {
            stream::close(fd);
            return makeError(error::Code::InvalidParam, toMessage("Not a regular file", path), std::nullopt,
                             location);
        }
        handle_ = fd;
        mode_ = Mode::fromBits(8);
        position_ = 0;
        path_ = path;
        return Error(location);
    }, location);
}

Error Stream::write(memory::View<const unsigned char> data, std::source_location location) noexcept {
    if (data.size() == 0) return makeError(error::Code::InvalidParam, "Write of 0", std::nullopt, location);
    if (Error e = stream::write(handle_, position_, data, location)) return e;
    position_ += data.size();
    return Error(location);
}

Error Stream::flush() noexcept {
    return dispatch(
        [this](std::FILE* file) {
            if (std::fflush(file) != 0) return Error(error::systemCode(), "Failed to flush stream", std::nullopt);
            // Writes go through the descriptor, so its data needs the device flush too.
            return stream::flush(handle_);
        },
        [](Handle handle) { return stream::flush(handle); });
}

Error Stream::seek(std::uint64_t offset) noexcept {
    Error result = dispatch(
        [offset](std::FILE* file) {
            // The offset is unsigned but off_t is signed: with a 64-bit off_t, 2^63 is one past
            // the maximum and gives EINVAL before the cast could make it negative. errno is used
            // only when fseeko ran.
            const bool inRange = offset <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
            if (!inRange || ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0)
                return Error(error::systemCode(inRange ? errno : EINVAL), toMessage("Failed to seek", offset),
                             std::nullopt);
            return Error();
        },
        [offset](Handle handle) { return stream::seek(handle, offset); });
    if (!result.failed()) position_ = offset;
    return result;
}

void Stream::close() noexcept {
    // Only one branch may run: closing the same number twice could hit a descriptor opened since
    // by another thread.
    if (file_ != nullptr) {
        std::fclose(file_); // closes the descriptor too
        handle_ = stream::invalidHandle;
    } else if (handle_ != stream::invalidHandle) {
        stream::close(handle_);
        handle_ = stream::invalidHandle;
    }
    file_ = nullptr;
    path_ = Path();
    mode_ = Mode{};
    position_ = 0;
}

std::FILE* Stream::file() noexcept {
    if (file_ == nullptr && handle_ != stream::invalidHandle) file_ = stream::toFile(handle_, mode_);
    return file_;
}

memory::View<unsigned char> Stream::__ioRead(memory::View<unsigned char> buffer) {
    if (buffer.size() == 0) return {};
    ErrorOr<memory::View<unsigned char>> got = stream::read(handle_, position_, buffer);
    if (!got.hasValue()) throw got.error();
    // Counts the bytes delivered, not those asked for: 100 bytes read into a 4096-byte buffer
    // advance the position by 100.
    position_ += got->size();
    return *got;
}

void Stream::__ioWrite(memory::View<const unsigned char> data) {
    if (Error e = write(data)) throw e;
}

Error Stream::notOpen(std::source_location location) noexcept {
    return makeError(error::Code::InvalidState, "File is not open", std::nullopt, location);
}

} // namespace quarn::file
