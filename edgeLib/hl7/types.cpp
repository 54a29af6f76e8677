/*
 * Turns an acknowledgement code into its two letters; a number cast to AckCode that matches no
 * enumerator reaches the fatal call.
 */
#include "edgeLib/hl7/types.h"

#include "quarnLib/error/fatality.h"
#include "quarnLib/string/toMessage.h"

#include <source_location>

namespace edge::hl7 {

quarn::string::Str __toString(const AckCode& code, quarn::DisambigTag) {
    switch (code) {
    case AckCode::AA: return "AA";
    case AckCode::AE: return "AE";
    case AckCode::AR: return "AR";
    }
    quarn::error::fatality(quarn::toMessage("unexpected AckCode type"), std::source_location::current());
}

} // namespace edge::hl7
