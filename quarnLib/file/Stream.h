#pragma once
// quarn::file::Stream: an open file with its path, mode and current position.
//
// Reads and writes go through the descriptor at the tracked position (pread and
// pwrite), never through the C stream, which is made only when file() asks for
// it and then owns the descriptor. A Stream has one owner and no lock; it is
// movable and not copyable, and its destructor closes it.
//
// Closed: empty path, mode 0, invalid handle, no C stream, position 0.
// open() sets the position to 0, or to the file's length with `append`; write,
// __ioRead and seek move it; a failed operation leaves it where it was.

#include "quarnLib/error/Error.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/file/OpenMode.h"
#include "quarnLib/file/Path.h"
#include "quarnLib/file/nativeStream.h"
#include "quarnLib/memory/View.h"

#include <cstdint>
#include <cstdio>
#include <source_location>
#include <utility>

namespace quarn::file {

class Stream {
public:
    using Handle = stream::Handle;

    /// A closed stream.
    Stream() noexcept = default;
    /// Opens `path`; throws the Error of open() on failure.
    Stream(const Path& path, Mode mode, std::source_location location = std::source_location::current());

    Stream(Stream&& other) noexcept;
    /// Closes this stream, then takes over the other one.
    Stream& operator=(Stream&& other) noexcept;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream();

    /// Opens `path` as `mode` says. An open stream refuses with InvalidParam
    /// "File already open" and stays as it was; a failed open leaves it closed.
    /// When the length of an `append` file cannot be read the stream stays open
    /// at position 0 and the Error is returned.
    Error open(const Path& path, Mode mode, std::source_location location = std::source_location::current()) noexcept;

    /// Opens the regular file at `path` for reading without following a link and
    /// without blocking (O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
    /// O_CLOEXEC): a FIFO or device is opened only to be refused, never read, and a
    /// symbolic link is not opened at all. The open descriptor must be a regular
    /// file by fstat, else InvalidParam "Not a regular file" + path (a link gives
    /// the same). Mode afterwards: read. "File already open" and failures as open().
    Error openRegular(const Path& path, std::source_location location = std::source_location::current()) noexcept;

    /// Writes all of `data` at the position and advances it. Empty data is refused
    /// with InvalidParam "Write of 0" carrying `location`.
    Error write(memory::View<const unsigned char> data,
                std::source_location location = std::source_location::current()) noexcept;

    /// Flushes the C stream when there is one (InvalidState "Failed to flush stream"
    /// when that fails), then the file's data to the device (fsync).
    /// InvalidState "File is not open" on a closed stream.
    Error flush() noexcept;

    /// Moves the position (and the C stream's, when there is one) to `offset`.
    /// A C stream that cannot seek gives InvalidState "Failed to seek" and the offset.
    /// InvalidState "File is not open" on a closed stream.
    Error seek(std::uint64_t offset) noexcept;

    /// Closes the C stream or else the handle; the stream is then closed.
    void close() noexcept;

    /// The C stream on the file, made on the first call; null when the stream is
    /// closed or none can be made.
    std::FILE* file() noexcept;

    /// Reads into `buffer` at the position and returns the filled front part; the
    /// position advances by its size. An empty buffer returns an empty view.
    /// Throws the Error of stream::read (EndOfFile at the end of the file).
    memory::View<unsigned char> __ioRead(memory::View<unsigned char> buffer);
    /// write(); throws its Error (an empty view throws "Write of 0").
    void __ioWrite(memory::View<const unsigned char> data);

    /// Runs `onFile(FILE*)` when there is a C stream, else `onHandle(Handle)` when
    /// the handle is valid, else returns InvalidState "File is not open". Both
    /// callables return an Error.
    template <class OnFile, class OnHandle>
    Error dispatch(OnFile&& onFile, OnHandle&& onHandle) {
        if (file_ != nullptr) return std::forward<OnFile>(onFile)(file_);
        if (handle_ != stream::invalidHandle) return std::forward<OnHandle>(onHandle)(handle_);
        return notOpen();
    }

    bool isOpen() const noexcept { return handle_ != stream::invalidHandle; }
    const Path& path() const noexcept { return path_; }
    Mode mode() const noexcept { return mode_; }
    Handle handle() const noexcept { return handle_; }
    std::uint64_t position() const noexcept { return position_; }

private:
    static Error notOpen(std::source_location location = std::source_location::current()) noexcept;

    Path path_;
    Mode mode_;
    Handle handle_ = stream::invalidHandle;
    std::FILE* file_ = nullptr;
    std::uint64_t position_ = 0;
};

} // namespace quarn::file
