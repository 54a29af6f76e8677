/*
 * Turns a byte range of an open file into a read-only mapping with a single owner. openMap checks
 * the range against the file's current size, widens it down to a page boundary and gives the Map
 * both the whole mapping, needed to unmap it, and the requested bytes inside it.
 */
#include "quarnLib/file/Map.h"

#include "quarnLib/error/guard.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/string/format.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

namespace quarn::file {

// The source is left empty, so its destructor does not unmap what this object now owns.
Map::Map(Map&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), mappedLength_(std::exchange(other.mappedLength_, 0)),
      data_(std::exchange(other.data_, nullptr)), length_(std::exchange(other.length_, 0)) {}

Map& Map::operator=(Map&& other) noexcept {
    // Without this check a self-move would unmap the very range it is meant to keep.
    if (this != &other) {
        unmap();
        base_ = std::exchange(other.base_, nullptr);
        mappedLength_ = std::exchange(other.mappedLength_, 0);
        data_ = std::exchange(other.data_, nullptr);
        length_ = std::exchange(other.length_, 0);
    }
    return *this;
}

Map::~Map() { unmap(); }

void Map::unmap() noexcept {
    // Takes the page-aligned base and full length; data_ may point into the middle of a page.
    if (base_ != nullptr) ::munmap(base_, mappedLength_);
    base_ = nullptr;
    mappedLength_ = 0;
    data_ = nullptr;
    length_ = 0;
}

memory::View<const unsigned char> Map::view() const noexcept { return {data_, length_}; }

ErrorOr<Map> openMap(int fd, std::uint64_t offset, std::uint64_t length, std::source_location location) noexcept {
    return guarded([&]() -> ErrorOr<Map> {
        const auto failure = [&](std::error_code code) {
            return Error(code, string::format(FMT_COMPILE("Failed create map at: {:x}:{:x}"), offset, length),
                         std::nullopt, location);
        };

        struct stat info {};
        if (::fstat(fd, &info) != 0) return failure(error::systemCode());
        if (!S_ISREG(info.st_mode)) return failure(error::systemCode(ENODEV));
        const auto fileSize = static_cast<std::uint64_t>(info.st_size);
        // The range must lie within the file as it is now, so that no page of the
        // map starts beyond its end (reading such a page raises SIGBUS).
        if (offset > fileSize) return failure(std::make_error_code(std::errc::invalid_argument));
        // Cannot wrap, as offset is at most fileSize; comparing length with this remainder avoids
        // the overflow that offset + length could have.
        const std::uint64_t available = fileSize - offset;
        if (length > available) return failure(std::make_error_code(std::errc::invalid_argument));
        const std::uint64_t wanted = length == 0 ? available : length;
        // mmap refuses a length of zero, so an empty range returns before it.
        if (wanted == 0) return Map();

        static const auto pageSize = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        // mmap needs a page-aligned file offset. With 4096-byte pages, offset 5000 and length 100
        // give start 4096, lead 904 and a mapped length of 1004.
        const std::uint64_t start = offset - offset % pageSize;
        const std::uint64_t lead = offset - start;
        // Keeps wanted + lead from wrapping in size_t, which would map too little.
        if (wanted > std::numeric_limits<std::size_t>::max() - lead)
            return failure(std::make_error_code(std::errc::value_too_large));
        const auto mappedLength = static_cast<std::size_t>(wanted + lead);

        void* base = ::mmap(nullptr, mappedLength, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(start));
        if (base == MAP_FAILED) return failure(error::systemCode());
        return Map(base, mappedLength, static_cast<const unsigned char*>(base) + lead, wanted);
    }, location);
}

} // namespace quarn::file
