#pragma once
// Small data sets that would make the toolkit hold far more memory than their
// bytes: a deflated one whose value inflates to a gigabyte, one whose private
// creator declares gigabytes that are not there, and long creators named by
// many elements, each of which the toolkit gives a copy of its creator.
//
//     const std::string file = metaHeader(n, kDeflated) + inflatingDataSet(n, 1ull << 30);

#include "libquarncom/test/support/deflate.h"
#include "libquarncom/test/support/nested.h"

#include <cstdint>
#include <string>

namespace quarncom::test {

/// The transfer syntax UID of Deflated Explicit VR Little Endian.
inline constexpr const char* kDeflated = "1.2.840.10008.1.2.1.99";

/// A data set in Deflated Explicit VR Little Endian: the SOP Class and Instance
/// UIDs of `n`, then pixel data (7FE0,0010) OB of `zeros` zero bytes (even),
/// padded to an even length as a deflated data set is. A gigabyte of zeros
/// deflates to about a megabyte.
inline std::string inflatingDataSet(const Nesting& n, std::uint64_t zeros) {
    std::string head = internal::element(0x0008, 0x0016, "UI", n.sopClass, false, false) +
                       internal::element(0x0008, 0x0018, "UI", n.sopInstance, false, false);
    internal::put16(head, 0x7FE0, false);
    internal::put16(head, 0x0010, false);
    head += "OB";
    internal::put16(head, 0, false);
    internal::put32(head, static_cast<std::uint32_t>(zeros), false);
    std::string out = deflateRuns({{head, zeros}});
    if (out.size() % 2 != 0) out.push_back('\0');
    return out;
}

/// A data set in the encoding of `n` (little endian): the SOP Class and
/// Instance UIDs of `n`, then the private creator (0009,0010),
/// UT in explicit VR (a string with a 4-byte length), whose length field says
/// `declared`, followed by `present` bytes of text and nothing more.
inline std::string longCreatorDataSet(const Nesting& n, std::uint32_t declared, std::size_t present) {
    const bool implicit = n.encoding == Encoding::ImplicitLittle;
    std::string out = internal::element(0x0008, 0x0016, "UI", n.sopClass, implicit, false) +
                      internal::element(0x0008, 0x0018, "UI", n.sopInstance, implicit, false);
    internal::put16(out, 0x0009, false);
    internal::put16(out, 0x0010, false);
    if (!implicit) {
        out += "UT";
        internal::put16(out, 0, false);
    }
    internal::put32(out, declared, false);
    for (std::size_t i = 0; i < present; ++i) out += static_cast<char>('A' + i % 26);
    return out;
}

/// Elements in Implicit VR Little Endian: the creators of `blocks` blocks of
/// group 0009 (from (0009,0010) on), each an LO of `creatorBytes` (its first
/// bytes naming its block), then `perBlock` elements of 16 bytes (an LO of 8)
/// in each block, in order, as a vendor writes them.
inline std::string creatorBlocks(std::size_t blocks, std::size_t creatorBytes, std::size_t perBlock) {
    std::string out;
    for (std::size_t b = 0; b < blocks; ++b) {
        std::string name = "VENDOR_" + std::to_string(b) + "_";
        name.resize(creatorBytes, 'C');
        out += internal::element(0x0009, static_cast<std::uint16_t>(0x10 + b), "LO", name, true, false);
    }
    for (std::size_t b = 0; b < blocks; ++b)
        for (std::size_t i = 0; i < perBlock; ++i)
            out += internal::element(0x0009, static_cast<std::uint16_t>((0x10 + b) << 8 | i), "LO", "VALUE_01", true,
                                     false);
    return out;
}

/// The SOP Class and Instance UIDs of `n` (Implicit VR Little Endian), then
/// creatorBlocks(`blocks`, `creatorBytes`, `perBlock`).
inline std::string creatorBlocksDataSet(const Nesting& n, std::size_t blocks, std::size_t creatorBytes,
                                        std::size_t perBlock) {
    return internal::element(0x0008, 0x0016, "UI", n.sopClass, true, false) +
           internal::element(0x0008, 0x0018, "UI", n.sopInstance, true, false) +
           creatorBlocks(blocks, creatorBytes, perBlock);
}

} // namespace quarncom::test
