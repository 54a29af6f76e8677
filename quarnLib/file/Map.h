#pragma once
// quarn::file::Map: a read-only memory map of a byte range of an open file, and
// quarn::file::openMap, which makes one.
//
// The map is taken after the file's size has been read, and only of bytes that
// exist at that moment, so it never reaches past the end of the file as it was
// when it was mapped. An empty range is an empty Map and maps nothing.
//
// A map shows the file as it is: when another writer shrinks the file later, a
// read of a page beyond the new end raises SIGBUS, and no mapping flag (private
// copy-on-write included) prevents that. Map only files that nothing else
// shrinks while the map lives: the program's own unnamed temporary files
// (quarn::file::MemFile) and input files that are complete (taken from a watched
// folder only after their writer closed them and they settled). For a file that
// another program may still change, read it into memory instead.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/memory/View.h"

#include <cstddef>
#include <cstdint>
#include <source_location>

namespace quarn::file {

class Map {
public:
    /// Maps nothing: an empty view.
    Map() noexcept = default;
    Map(Map&& other) noexcept;
    Map& operator=(Map&& other) noexcept;
    Map(const Map&) = delete;
    Map& operator=(const Map&) = delete;
    /// Unmaps.
    ~Map();

    /// The mapped bytes: the requested range, from its first byte.
    memory::View<const unsigned char> view() const noexcept;
    /// The first byte of the requested range; null when the map is empty.
    const unsigned char* data() const noexcept { return data_; }
    /// The length of the requested range.
    std::uint64_t size() const noexcept { return length_; }
    bool empty() const noexcept { return length_ == 0; }

private:
    friend ErrorOr<Map> openMap(int, std::uint64_t, std::uint64_t, std::source_location) noexcept;
    Map(void* base, std::size_t mappedLength, const unsigned char* data, std::uint64_t length) noexcept
        : base_(base), mappedLength_(mappedLength), data_(data), length_(length) {}
    void unmap() noexcept;

    void* base_ = nullptr;          // start of the mapping (page aligned); owned
    std::size_t mappedLength_ = 0;  // requested length plus the distance from the page boundary
    const unsigned char* data_ = nullptr;
    std::uint64_t length_ = 0;
};

/// Maps [offset, offset + length) of the open file `fd` read-only; a length of 0
/// maps from `offset` to the current end of the file. The descriptor is not kept:
/// the caller may close it while the map lives. An empty range (an empty file, or
/// an offset at the end with length 0) gives an empty Map without mapping.
///
/// Failures, logged at once under the Error topic's rule, with the message
/// "Failed create map at: <offset>:<length>" (lower-case hexadecimal, the values
/// as given) and the caller's location: a descriptor that is not open (EBADF), a
/// range beyond the end of the file (EINVAL), a descriptor that is not a regular
/// file (ENODEV), one not open for reading (EACCES), or the system's refusal.
/// Never throws.
ErrorOr<Map> openMap(int fd, std::uint64_t offset = 0, std::uint64_t length = 0,
                     std::source_location location = std::source_location::current()) noexcept;

} // namespace quarn::file
