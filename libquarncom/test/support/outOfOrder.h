#pragma once
// Data sets in Implicit VR Little Endian whose elements come out of order: the
// shapes real instances have, which cost the toolkit's sorted insert a step an
// element misplaced (one element first, a vendor's block written after the
// pixel data, or after a CT's vendor groups), and descending tags, whose
// inserts walk back through all the elements before them.
//
//     const std::string dataSet = quarncom::test::blockAfterPixelData({.sopInstance = uid}, 300);

#include "libquarncom/test/support/nested.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace quarncom::test {

namespace internal {

/// `count` private elements of 16 bytes in group 0029, from (0029,`first`) on,
/// ascending, or descending where `step` is -1.
inline std::string privateRun(std::uint16_t first, std::size_t count, int step = 1) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += element(0x0029, static_cast<std::uint16_t>(first + step * static_cast<int>(i)), "LO", "VALUE1", true,
                       false);
    return out;
}

inline std::string uids(const Nesting& n) {
    return element(0x0008, 0x0016, "UI", n.sopClass, true, false) +
           element(0x0008, 0x0018, "UI", n.sopInstance, true, false);
}

} // namespace internal

/// A Scheduled Performed Procedure Step Status (0040,0254) first, then the SOP
/// Class and Instance UIDs of `n` and `count` private elements with their
/// creator: all below the first.
inline std::string highElementFirst(const Nesting& n, std::size_t count) {
    using namespace internal;
    return element(0x0040, 0x0254, "CS", "COMPLETED", true, false) + uids(n) +
           element(0x0029, 0x0010, "LO", "VENDOR", true, false) + privateRun(0x1000, count);
}

/// The SOP Class and Instance UIDs of `n`, pixel data (7FE0,0010) of 16 x 16
/// bytes, then a private creator and `count` private elements of its block.
inline std::string blockAfterPixelData(const Nesting& n, std::size_t count) {
    using namespace internal;
    return uids(n) + element(0x0028, 0x0010, "US", std::string("\x10\x00", 2), true, false) +
           element(0x0028, 0x0011, "US", std::string("\x10\x00", 2), true, false) +
           element(0x7FE0, 0x0010, "OW", std::string(256, '\x40'), true, false) +
           element(0x0029, 0x0010, "LO", "VENDOR", true, false) + privateRun(0x1000, count);
}

/// The SOP Class and Instance UIDs of `n`, then `count` private elements of
/// descending tags from (0029,F000) down (at most 40,000).
inline std::string descendingElements(const Nesting& n, std::size_t count) {
    return internal::uids(n) + internal::privateRun(0xF000, count, -1);
}

/// The SOP Class and Instance UIDs of `n`, `higher` elements in order in the
/// vendor groups 0019, 0021 and 0043 (a third each, behind its creator), then a
/// vendor's block of group 0009 appended: its creator and `lower` - 1 elements,
/// each of whose inserts walks back past the `higher`.
inline std::string blockAppended(const Nesting& n, std::size_t higher, std::size_t lower) {
    using namespace internal;
    std::string out = uids(n);
    const std::uint16_t groups[] = {0x0019, 0x0021, 0x0043};
    for (std::size_t g = 0; g < 3; ++g) {
        const std::size_t count = higher / 3 + (g < higher % 3 ? 1 : 0);
        if (count == 0) continue;
        out += element(groups[g], 0x0010, "LO", "VENDOR", true, false);
        for (std::size_t i = 0; i + 1 < count; ++i)
            out += element(groups[g], static_cast<std::uint16_t>(0x1000 + i), "LO", "VALUE1", true, false);
    }
    out += element(0x0009, 0x0010, "LO", "APPENDED", true, false);
    for (std::size_t i = 0; i + 1 < lower; ++i)
        out += element(0x0009, static_cast<std::uint16_t>(0x1000 + i), "LO", "VALUE1", true, false);
    return out;
}

} // namespace quarncom::test
