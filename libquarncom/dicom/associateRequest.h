#pragma once
// The structure of an A-ASSOCIATE-RQ PDU, checked before the toolkit parses it.
//
// The toolkit's parser keeps what it has parsed when it meets an ill-formed item
// further on, and nothing frees it: every ill-formed request would leak. The
// listener therefore hands the toolkit only requests that hold the items of an
// A-ASSOCIATE-RQ alone, in the shape and with the lengths the toolkit and the
// standard (DICOM PS3.8 9.3.2, PS3.7 D.3.3) require: the toolkit also takes the
// items of an A-ASSOCIATE-AC, and fails the request after parsing them.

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
/// the fixed fields are present, the protocol version names version 1, and it
/// holds the items of a request alone: one application context name of at most
/// 64 bytes, one or more presentation contexts, one user information. Every
/// item and sub-item fits inside what holds it. A presentation context holds
/// exactly one abstract syntax and at least one transfer syntax, UIDs of at most
/// 64 bytes, and nothing else. In the user information: a maximum length
/// sub-item of 4 bytes, UIDs of at most 64 bytes, role selection and extended
/// negotiation sub-items whose inner lengths add up, at most one user identity
/// request, whose fields add up (a secondary field only with a username and
/// passcode), and no user identity answer; sub-items of other types pass, as the
/// toolkit skips them. Otherwise InvalidRequest "ill-formed association
/// request:" and what is wrong.
quarn::Error checkAssociateRQ(std::span<const unsigned char> pdu) noexcept;

} // namespace edge::dicom
