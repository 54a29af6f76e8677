#pragma once
// quarn::file::stream: stateless operations on a native file handle (a descriptor).
//
// Every read and write names its absolute offset (pread/pwrite); the descriptor's
// own file offset is never relied on. One system call moves at most 2^30 bytes.
// Failures of the system are Errors in the system category with the message
// named below and the caller's location; nothing here throws.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/file/OpenMode.h"
#include "quarnLib/file/Path.h"
#include "quarnLib/memory/View.h"

#include <cstdint>
#include <cstdio>
#include <source_location>
#include <system_error>

namespace quarn::file::stream {

/// A native file handle: a descriptor, opened close-on-exec.
using Handle = int;
/// The value of no handle (all bits set).
inline constexpr Handle invalidHandle = -1;

/// The largest count that one read or write call moves.
inline constexpr std::uint64_t maxChunk = std::uint64_t{1} << 30;

/// Opens `path` as `mode` says (see OpenMode.h). A created file gets the
/// permissions 0640 (0600 with deleteOnClose), less the process's umask.
/// Failure: "Failed to open" and the path.
ErrorOr<Handle> open(const Path& path, Mode mode,
                     std::source_location location = std::source_location::current()) noexcept;

/// Fills `buffer` from `offset` on and returns the filled front part. At the end
/// of the file the part read so far is returned; when nothing at all was read,
/// the Error EndOfFile with an empty message. An empty buffer returns at once.
/// Failure: "Failed to read" and the count still wanted.
ErrorOr<memory::View<unsigned char>> read(Handle handle, std::uint64_t offset, memory::View<unsigned char> buffer,
                                          std::source_location location = std::source_location::current()) noexcept;

/// Writes all of `data` from `offset` on; empty data writes nothing and succeeds.
/// Failure: "Failed to write" and the size of the failing chunk.
Error write(Handle handle, std::uint64_t offset, memory::View<const unsigned char> data,
            std::source_location location = std::source_location::current()) noexcept;

/// Sets the descriptor's offset. Failure: "Failed to seek" and the offset.
Error seek(Handle handle, std::uint64_t offset,
           std::source_location location = std::source_location::current()) noexcept;

/// Flushes the file's data to the device (fsync). Failure: "Failed to flush".
Error flush(Handle handle, std::source_location location = std::source_location::current()) noexcept;

/// The file's size. Failure: "Failed to get file length".
ErrorOr<std::uint64_t> length(Handle handle,
                              std::source_location location = std::source_location::current()) noexcept;

/// Closes the handle unless it is invalidHandle.
void close(Handle handle) noexcept;

/// A C stream on the handle, which it then owns (closing the stream closes the
/// handle); null when none can be made, and the handle stays the caller's. The
/// C mode follows the access: "rb" for read, "wb" for write alone (a C stream on
/// a write-only descriptor cannot read), "wb+" for read and write with create,
/// truncate and append, else "rb+". The C stream neither creates nor empties the
/// file. A mode with neither read nor write is fatal ("Invalid open mode").
std::FILE* toFile(Handle handle, Mode mode) noexcept;

namespace internal {

/// The open(2) flags that open() passes for `mode`.
int openFlags(Mode mode) noexcept;

/// The pread loop of read(): fills `buffer` from `offset` until it is full or the
/// file ends, sets `done` to the bytes read and returns the system's error of a
/// failed call (with `done` the bytes read before it).
std::error_code readAt(Handle handle, std::uint64_t offset, memory::View<unsigned char> buffer,
                       std::uint64_t& done) noexcept;

} // namespace internal

} // namespace quarn::file::stream
