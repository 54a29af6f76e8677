#pragma once
// Data sets of which the toolkit makes many objects (one for each element, item
// and fragment), in the shapes real ones have: a Comprehensive SR of many
// content items, as large measurement, CAD and dose reports are, in Explicit VR
// Little Endian with sequences and items of defined length (as most writers
// make them); and a sequence of items of empty elements, in Implicit VR Little
// Endian.
//
//     const std::string report = quarncom::test::structuredReport({.sopInstance = uid}, 30000);

#include "libquarncom/test/support/nested.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace quarncom::test {

namespace internal {

inline constexpr std::uint32_t kUndefinedLength = 0xFFFFFFFF;

/// An Explicit VR Little Endian element of a VR with a 4-byte length (SQ, UT).
inline std::string longElement(std::uint16_t group, std::uint16_t elem, const char* vr, std::string value) {
    if (value.size() % 2 != 0) value.push_back(' ');
    std::string out;
    put16(out, group, false);
    put16(out, elem, false);
    out += vr;
    put16(out, 0, false);
    put32(out, static_cast<std::uint32_t>(value.size()), false);
    return out + value;
}

/// An item of defined length holding `elements`.
inline std::string definedItem(const std::string& elements) {
    return itemTag(0xE000, static_cast<std::uint32_t>(elements.size()), false) + elements;
}

/// An Explicit VR Little Endian element of a string VR, padded with a space.
inline std::string text(std::uint16_t group, std::uint16_t elem, const char* vr, std::string value) {
    if (value.size() % 2 != 0) value.push_back(' ');
    return element(group, elem, vr, std::move(value), false, false);
}

/// A code sequence (`tag`) of one item: code value, scheme and meaning.
inline std::string codeSequence(std::uint16_t group, std::uint16_t elem, const std::string& value,
                                const char* scheme, const std::string& meaning) {
    return longElement(group, elem, "SQ",
                       definedItem(text(0x0008, 0x0100, "SH", value) + text(0x0008, 0x0102, "SH", scheme) +
                                   text(0x0008, 0x0104, "LO", meaning)));
}

/// Content item `i` of a report: NUM (a measurement in mm) for even `i`,
/// TEXT for odd. A NUM item makes the toolkit 16 objects, a TEXT item 9.
inline std::string contentItem(std::size_t i) {
    const std::string number = std::to_string(i);
    std::string item = text(0x0040, 0xA010, "CS", "CONTAINS");
    if (i % 2 == 0) {
        item += text(0x0040, 0xA040, "CS", "NUM") + codeSequence(0x0040, 0xA043, "G-D705", "SRT", "Volume") +
                longElement(0x0040, 0xA300, "SQ",
                            definedItem(codeSequence(0x0040, 0x08EA, "mm", "UCUM", "mm") +
                                        text(0x0040, 0xA30A, "DS", number.substr(0, 16))));
    } else {
        item += text(0x0040, 0xA040, "CS", "TEXT") + codeSequence(0x0040, 0xA043, "121106", "DCM", "Comment") +
                longElement(0x0040, 0xA160, "UT", "Finding " + number + " within normal limits");
    }
    return definedItem(item);
}

} // namespace internal

/// A Comprehensive SR (its SOP Class and Instance UIDs those of `n`) whose root
/// container holds `items` content items, NUM and TEXT by turns, each with its
/// code sequences: some 160 bytes and 12.5 objects of the toolkit's a content
/// item, so that 30,000 make 4.9 MB and 375,000 objects.
inline std::string structuredReport(const Nesting& n, std::size_t items) {
    using namespace internal;
    std::string content;
    content.reserve(items * 160);
    for (std::size_t i = 0; i < items; ++i) content += contentItem(i);
    return element(0x0008, 0x0016, "UI", n.sopClass, false, false) +
           element(0x0008, 0x0018, "UI", n.sopInstance, false, false) + text(0x0008, 0x0060, "CS", "SR") +
           element(0x0020, 0x000D, "UI", n.sopInstance + ".1", false, false) +
           element(0x0020, 0x000E, "UI", n.sopInstance + ".2", false, false) +
           text(0x0040, 0xA040, "CS", "CONTAINER") +
           codeSequence(0x0040, 0xA043, "126000", "DCM", "Imaging Measurement Report") +
           text(0x0040, 0xA050, "CS", "SEPARATE") + longElement(0x0040, 0xA730, "SQ", content);
}

/// The SOP Class and Instance UIDs of `n` (Implicit VR Little Endian), then a
/// sequence (0008,1115) of undefined length holding `items` items of undefined
/// length, each holding `elements` (at most 0xF000) private elements of no
/// value, 8 bytes each, in order from (0029,1000) on: 1 + `items` * (1 +
/// `elements`) objects of the toolkit's beside the UIDs, some 8 bytes each.
inline std::string itemsOfEmptyElements(const Nesting& n, std::size_t items, std::size_t elements) {
    using namespace internal;
    std::string item = itemTag(0xE000, kUndefinedLength, false);
    for (std::size_t i = 0; i < elements; ++i) {
        put16(item, 0x0029, false);
        put16(item, static_cast<std::uint16_t>(0x1000 + i), false);
        put32(item, 0, false);
    }
    item += itemTag(0xE00D, 0, false);
    std::string out = element(0x0008, 0x0016, "UI", n.sopClass, true, false) +
                      element(0x0008, 0x0018, "UI", n.sopInstance, true, false);
    put16(out, 0x0008, false);
    put16(out, 0x1115, false);
    put32(out, kUndefinedLength, false);
    out.reserve(out.size() + items * item.size() + 8);
    for (std::size_t i = 0; i < items; ++i) out += item;
    return out + itemTag(0xE0DD, 0, false);
}

} // namespace quarncom::test
