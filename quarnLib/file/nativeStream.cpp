/*
 * Carries out each stream operation as system calls on a bare descriptor, keeping no state between
 * calls. Reading and writing loop, because one call may move fewer bytes than asked; the count
 * done so far gives both the next file offset and the next place in memory. Offsets are checked
 * against the range of off_t before they are cast to it. A handle from open belongs to the caller
 * until close, or until toFile hands it to a C stream.
 */
#include "quarnLib/file/nativeStream.h"

#include "quarnLib/error/Code.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/string/toMessage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace quarn::file::stream {

namespace {

// off_t is signed, so a larger unsigned offset could turn negative in the cast; readAt, write and
// seek compare with this first.
constexpr std::uint64_t maxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

/// The errno value `e` in the system category, like the codes of failed calls.
std::error_code errorOf(std::errc e) noexcept { return error::systemCode(static_cast<int>(e)); }

/// True when `count` bytes from `offset` lie in the range of file offsets.
bool fitsOffsets(std::uint64_t offset, std::uint64_t count) noexcept {
    // Subtracts instead of adding, since offset + count could wrap round; the first test keeps the
    // subtraction from going below zero. With offset = maxOffset - 2, a count of 2 fits and 3 does
    // not.
    return offset <= maxOffset && count <= maxOffset - offset;
}

// The code is taken from errno before this is entered, so building the message cannot disturb it.
template <class... Pieces>
Error systemError(std::error_code code, const std::source_location& location, const Pieces&... pieces) noexcept {
    return Error(code, toMessage(pieces...), std::nullopt, location);
}

} // namespace

namespace internal {

int openFlags(Mode mode) noexcept {
    if (!mode.read && !mode.write) return O_PATH | O_CLOEXEC;
    int flags = O_CLOEXEC;
    flags |= mode.read && mode.write ? O_RDWR : mode.write ? O_WRONLY : O_RDONLY;
    if (mode.create) flags |= O_CREAT;
    // Truncate counts only together with create; alone it leaves the content. append sets no flag:
    // on Linux, pwrite on an O_APPEND descriptor writes at the end whatever offset it is given.
    if (mode.create && mode.truncate) flags |= O_TRUNC;
    return flags;
}

std::error_code readAt(Handle handle, std::uint64_t offset, memory::View<unsigned char> buffer,
                       std::uint64_t& done) noexcept {
    done = 0;
    if (buffer.size() == 0) return {};
    // The whole range is checked once here, so offset + done in the loop can neither wrap nor
    // leave off_t.
    if (!fitsOffsets(offset, buffer.size())) return errorOf(std::errc::invalid_argument);
    unsigned char* const first = buffer.data();
    while (done < buffer.size()) {
        // A buffer of 2.5 * 2^30 bytes takes at least three calls: 2^30, 2^30 and 2^29 bytes.
        const std::uint64_t chunk = std::min(buffer.size() - done, maxChunk);
        const ssize_t n = ::pread(handle, first + done, chunk, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return error::systemCode();
        }
        if (n == 0) break; // end of file: a file that shrank gives what was there
        done += static_cast<std::uint64_t>(n);
    }
    return {};
}

} // namespace internal

ErrorOr<Handle> open(const Path& path, Mode mode, std::source_location location) noexcept {
    return guarded([&]() -> ErrorOr<Handle> {
        const mode_t permissions = mode.deleteOnClose ? 0600 : 0640;
        const char* name = path.fsPath().c_str();
        Handle handle = invalidHandle;
        do {
            handle = ::open(name, internal::openFlags(mode), permissions);
        } while (handle < 0 && errno == EINTR);
        if (handle < 0) return systemError(error::systemCode(), location, "Failed to open", path);
        // The name goes at once, not at close: the kernel keeps the file's data until the last
        // descriptor on it is closed, even with no name left.
        if (mode.deleteOnClose && ::unlink(name) != 0) {
            // Taken before close, which may overwrite errno.
            const std::error_code code = error::systemCode();
            close(handle);
            return systemError(code, location, "Failed to open", path);
        }
        return handle;
    }, location);
}

ErrorOr<memory::View<unsigned char>> read(Handle handle, std::uint64_t offset, memory::View<unsigned char> buffer,
                                          std::source_location location) noexcept {
    // Must come before the end-of-file test below, which would take zero bytes for the end.
    if (buffer.size() == 0) return buffer;
    std::uint64_t done = 0;
    // If 60 of 100 bytes were read before the failure, the message names 40 and the caller gets no
    // partial view.
    if (const std::error_code code = internal::readAt(handle, offset, buffer, done))
        return systemError(code, location, "Failed to read", buffer.size() - done);
    if (done == 0) return makeError(error::Code::EndOfFile, {}, std::nullopt, location);
    return buffer.prefix(done);
}

Error write(Handle handle, std::uint64_t offset, memory::View<const unsigned char> data,
            std::source_location location) noexcept {
    if (data.size() == 0) return Error(location);
    const unsigned char* const first = data.data();
    std::uint64_t done = 0;
    while (done < data.size()) {
        const std::uint64_t chunk = std::min(data.size() - done, maxChunk);
        // Checked for each chunk, unlike in readAt, so chunks before the failing one stay written.
        if (!fitsOffsets(offset + done, chunk))
            return systemError(errorOf(std::errc::file_too_large), location, "Failed to write", chunk);
        const ssize_t n = ::pwrite(handle, first + done, chunk, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that moves nothing would repeat for ever: the device takes no more.
            const std::error_code code = n < 0 ? error::systemCode() : errorOf(std::errc::no_space_on_device);
            return systemError(code, location, "Failed to write", chunk);
        }
        done += static_cast<std::uint64_t>(n);
    }
    return Error(location);
}

Error seek(Handle handle, std::uint64_t offset, std::source_location location) noexcept {
    // read and write in this namespace ignore this position; it matters to users of the
    // descriptor's own offset, such as a C stream from toFile.
    if (offset > maxOffset) return systemError(errorOf(std::errc::invalid_argument), location, "Failed to seek", offset);
    if (::lseek(handle, static_cast<off_t>(offset), SEEK_SET) < 0)
        return systemError(error::systemCode(), location, "Failed to seek", offset);
    return Error(location);
}

Error flush(Handle handle, std::source_location location) noexcept {
    int rc = 0;
    do {
        rc = ::fsync(handle);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return systemError(error::systemCode(), location, "Failed to flush");
    return Error(location);
}

ErrorOr<std::uint64_t> length(Handle handle, std::source_location location) noexcept {
    struct stat info {};
    if (::fstat(handle, &info) != 0) return systemError(error::systemCode(), location, "Failed to get file length");
    // Cast to unsigned, a negative size would pass for an enormous length.
    if (info.st_size < 0)
        return systemError(errorOf(std::errc::value_too_large), location, "Failed to get file length");
    return static_cast<std::uint64_t>(info.st_size);
}

void close(Handle handle) noexcept {
    // The descriptor is released even when close reports EINTR; it is never retried.
    if (handle != invalidHandle) ::close(handle);
}

std::FILE* toFile(Handle handle, Mode mode) noexcept {
    static_cast<void>(Mode::posixFlags(mode)); // refuses a mode without access
    const char* text = "rb+";
    if (mode.read && mode.write)
        text = mode.create && mode.truncate && mode.append ? "wb+" : "rb+";
    else if (mode.read)
        text = "rb";
    else
        text = "wb";
    return ::fdopen(handle, text);
}

} // namespace quarn::file::stream
