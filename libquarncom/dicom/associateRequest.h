#pragma once
// The structure of an A-ASSOCIATE-RQ PDU, checked before the toolkit parses it.
//
// The toolkit's parser keeps what it has parsed when it meets an ill-formed item
// further on, and nothing frees it: every ill-formed request would leak. The
// listener therefore hands the toolkit only requests whose items and sub-items
// all fit where they stand, with the lengths the toolkit and the standard
// (DICOM PS3.8 9.3.2, PS3.7 D.3.3) require.

#include "quarnLib/error/Error.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace edge::dicom {

/// The PDU type of an A-ASSOCIATE-RQ.
inline constexpr unsigned char kAssociateRQType = 0x01;

/// The size of a whole PDU (its 6-byte header and the length the header
/// declares) from its first 6 bytes.
std::uint64_t pduSize(std::span<const unsigned char, 6> header) noexcept;

/// No error when `pdu` (a whole A-ASSOCIATE-RQ, header included) is well formed:
/// the fixed fields are present, the protocol version names version 1, and every
/// item and sub-item fits inside what holds it, with UIDs of at most 64 bytes,
/// at least one transfer syntax in every presentation context, a maximum length
/// sub-item of 4 bytes, and role selection, extended negotiation
/// and user identity sub-items whose inner lengths add up. Otherwise InvalidRequest
/// "ill-formed association request:" and what is wrong.
quarn::Error checkAssociateRQ(std::span<const unsigned char> pdu) noexcept;

} // namespace edge::dicom
