#pragma once
// quarn::log::sink::FileHandle: the open descriptor of a log file.
//
// The file is opened for appending (every write lands at the end, also when
// another process appends too), created with mode 0640 when missing: the owner
// writes, the operators' group may read (log readers and support tools), others
// get nothing, since lines can carry patient and site identifiers. The open
// refuses a symbolic link as the last path component (O_NOFOLLOW) so that a
// planted link cannot turn the log into a write to another file, and the
// descriptor is not inherited by child programs (O_CLOEXEC).
//
// Failures come back as quarn::Error with the system's error code, a message
// naming the step and the path, and the caller's location. The errors are made
// without logging themselves: the caller is a log sink.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/io/Fd.h"
#include "quarnLib/string/Str.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <source_location>

namespace quarn::log::sink {

class FileHandle {
public:
    /// The permission bits of a log file this handle creates (before the umask).
    static constexpr mode_t createMode = 0640;

    FileHandle() noexcept = default;
    ~FileHandle() = default;
    FileHandle(FileHandle&& o) noexcept = default;
    /// Closes the file held, then takes over `o`'s.
    FileHandle& operator=(FileHandle&& o) noexcept = default;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    /// Opens `path` for appending, creating it when missing. "File already open"
    /// (InvalidParam) when this handle holds a file; "Failed to open" otherwise.
    Error open(const std::filesystem::path& path,
               const std::source_location& location = std::source_location::current()) noexcept;

    /// Writes all of `bytes` (continuing after short writes and interrupts).
    /// "Write of 0" (InvalidParam) for an empty text; "Failed to write" when the
    /// system refuses, or "File not open".
    Error write(string::StrView bytes,
                const std::source_location& location = std::source_location::current()) noexcept;

    /// The file's current length in bytes ("Failed to get file length").
    ErrorOr<std::uint64_t> length(const std::source_location& location = std::source_location::current()) const noexcept;

    /// Releases the descriptor; nothing happens when none is held.
    void close() noexcept;

    bool isOpen() const noexcept { return fd_.valid(); }
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    io::Fd fd_;
    std::filesystem::path path_;
};

} // namespace quarn::log::sink
