#pragma once
// edge::hl7::AckCode: the acknowledgement codes an HL7 receiver answers with.
//
//   quarn::toString(edge::hl7::AckCode::AE)   // "AE"

#include "quarnLib/string/DisambigTag.h"
#include "quarnLib/string/Str.h"

#include <cstdint>

namespace edge::hl7 {

/// MSA-1 of an acknowledgement: the message was taken (AA), failed (AE) or was
/// refused (AR).
enum class AckCode : std::uint32_t {
    AA = 0,
    AE = 1,
    AR = 2,
};

/// The two letters of the code ("AA", "AE", "AR"). A value outside the three is
/// a fault of the program and ends it ("unexpected AckCode type").
quarn::string::Str __toString(const AckCode& code, quarn::DisambigTag);

} // namespace edge::hl7
