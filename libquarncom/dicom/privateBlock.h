#pragma once
// The program's own private block: group 0x0035, creator "SOLVANE_PRIVATE", and
// the offsets of its elements within the block.
//
//     offset  VR  value
//     0x11    OB  the consumer format: a complete JPEG or MP4 file
//     0x13    LO  "1": the MP4 got one 0x00 byte appended to reach an even length
//     0x15    LO  "1": the consumer format was added by the new handling
//     0x20    UI  the transfer syntax UID in which the instance arrived
//
// With the creator element at (0035,00xx) the element of offset yy is (0035,xxyy).
// An instance that carries the block is never rewritten again.

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctag.h>

#include <cstdint>

class DcmDataset;

namespace quarncom::internal {

inline constexpr std::uint16_t privateGroup = 0x0035;
inline constexpr const char* privateCreator = "SOLVANE_PRIVATE";

inline constexpr std::uint8_t consumerFormatOffset = 0x11;
inline constexpr std::uint8_t mp4PaddedOffset = 0x13;
inline constexpr std::uint8_t newHandlingOffset = 0x15;
inline constexpr std::uint8_t arrivalSyntaxOffset = 0x20;

/// The tag of `offset` in the block of `dataset` (reserved when missing, which
/// writes the creator element), with `vr` and the creator set. Throws the
/// reservation's quarn::Error (for example NotFound when the group is full).
DcmTag privateBlockTag(DcmDataset& dataset, std::uint8_t offset, DcmEVR vr);

} // namespace quarncom::internal
