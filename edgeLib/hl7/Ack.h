#pragma once
// The acknowledgement (ACK) an HL7 receiver answers each message with: two
// segments, each ended by one CR.
//
//   MSH|^~\&|<sending app>|<sending facility>|<receiving app>|<receiving facility>|
//       <UTC time, 14 digits>||ACK|<new UUID, 36 characters>|P|2.3.1|
//   MSA|<AA, AE or AR>|<control id acknowledged, or empty>
//
//   const Str ack = edge::hl7::ackText(AckCode::AA, "CTRL42", parties);

#include "edgeLib/hl7/types.h"

#include "quarnLib/string/Str.h"

#include <optional>

namespace edge::hl7 {

/// MSH-3 to MSH-6 of an acknowledgement: the values are inserted as they are,
/// and are not taken from (or swapped with) the message being acknowledged.
struct AckParties {
    quarn::string::Str sendingApp;
    quarn::string::Str sendingFacility;
    quarn::string::Str receivingApp;
    quarn::string::Str receivingFacility;
};

/// `controlId` without its control characters (bytes below 0x20 and 0x7F) and
/// without the ACK's own separators ('|', '^', '~', '\\', '&'): what may be
/// echoed into MSA-2, so that a sender cannot end the ACK's segment or frame
/// early, nor add fields to its MSA, with the id it chose (a message may use
/// other separators of its own, which would carry these bytes in MSH-10).
quarn::string::Str echoableControlId(quarn::string::StrView controlId);

/// The ACK text of `code` for the message whose control id is `controlId` (MSA-2
/// empty when absent; control characters and separators are left out, see
/// echoableControlId).
/// MSH-7 is the current time in whole seconds, UTC, "%Y%m%d%H%M%S"; MSH-10 a new
/// random UUID in its 36-character text form. Throws quarn::Error when no random
/// identifier can be made.
quarn::string::Str ackText(AckCode code, std::optional<quarn::string::StrView> controlId, const AckParties& parties);

} // namespace edge::hl7
