#pragma once
// quarn::file::MemFile: a growable byte buffer kept in a temporary file, filled
// through its C file object (the form image writers take) and read back as one
// view of a read-only map of the file.
//
// The temporary file is created exclusively, with mode 0600, in a folder of its
// own (mode 0700) in the system's temporary folder, named "<pid>_<uuid>.dat";
// the name and the folder are removed as soon as the file is open, so the file
// lives exactly as long as its descriptor and nothing is left behind, even after
// a crash. No other process can reach the file by name to shrink it under a map.
//
// The file holds what was written: writes grow it (the expected size is only
// reserved on disk), so a map never covers bytes that were not written.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/file/Map.h"
#include "quarnLib/memory/View.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <source_location>

namespace quarn::file {

class MemFile {
public:
    /// No file: buffer and reset fail with InvalidState "File is not open".
    MemFile() noexcept = default;
    MemFile(MemFile&&) noexcept = default;
    MemFile& operator=(MemFile&&) noexcept = default;
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;
    /// Unmaps, then closes the file, which frees it.
    ~MemFile() = default;

    /// A new temporary file with `size` bytes reserved (a failed reservation is
    /// not reported: the file grows as it is written), positioned at 0, unmapped.
    /// Failures (no temporary folder, the folder or file cannot be created) are
    /// returned with the caller's location. Never throws.
    static ErrorOr<MemFile> allocate(std::uint64_t size,
                                     std::source_location location = std::source_location::current()) noexcept;

    /// The C file object to write through; null when there is no file.
    std::FILE* file() const noexcept { return file_.get(); }

    /// The bytes from the start of the file to the C file object's current
    /// position, as a view into a read-only map of the file. The first call after
    /// allocate or reset flushes the file and maps all of it; later calls reuse
    /// that map and read the position again, so earlier views stay valid. When
    /// the position lies beyond the map (more was written since it was made), the
    /// result is InvalidState: reset, write the whole content again and call
    /// buffer once more. Nothing written gives an empty view. Never throws.
    ErrorOr<memory::View<const unsigned char>> buffer(
        std::source_location location = std::source_location::current()) noexcept;

    /// Flushes, moves the position back to 0 and drops the map (views handed out
    /// before are no longer valid). Never throws.
    Error reset(std::source_location location = std::source_location::current()) noexcept;

private:
    struct Closer {
        void operator()(std::FILE* f) const noexcept { std::fclose(f); }
    };

    // Declared in this order so that the map is released before the file closes.
    std::unique_ptr<std::FILE, Closer> file_;
    ErrorOr<Map> map_; // holds an Error with code 0 while there is no map
};

} // namespace quarn::file
