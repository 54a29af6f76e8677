/*
 * Composes the two-segment acknowledgement text. ackText supplies the time and a new message id
 * itself, and passes the sender's control id through echoableControlId before it reaches the MSA
 * segment.
 */
#include "edgeLib/hl7/Ack.h"

#include "quarnLib/string/toString.h"
#include "quarnLib/time/formatTime.h"
#include "quarnLib/util/Uuid.h"

#include <fmt/format.h>

#include <chrono>

namespace edge::hl7 {

using quarn::string::Str;
using quarn::string::StrView;

namespace {

/// The field, component, repetition, escape and subcomponent separators the ACK
/// is written with (MSH-1 and MSH-2).
constexpr StrView ackSeparators = "|^~\\&";

} // namespace

Str echoableControlId(StrView controlId) {
    Str out;
    out.reserve(controlId.size());
    for (const char c : controlId) {
        // The unsigned value matters: where char is signed, bytes from 0x80 up would be negative,
        // compare below 0x20 and be dropped from the id. As written, "AB|12" followed by a CR
        // becomes "AB12".
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || ackSeparators.find(c) != StrView::npos) continue;
        out += c;
    }
    return out;
}

Str ackText(AckCode code, std::optional<StrView> controlId, const AckParties& parties) {
    const Str messageId = quarn::toString(quarn::Uuid::generate());
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // For example, 1700000000 seconds gives 20231114221320.
    const Str time = quarn::time::formatTime("%Y%m%d%H%M%S", now.count());
    const Str msh = fmt::format("MSH|^~\\&|{}|{}|{}|{}|{}||ACK|{}|P|2.3.1|", StrView(parties.sendingApp),
                                StrView(parties.sendingFacility), StrView(parties.receivingApp),
                                StrView(parties.receivingFacility), StrView(time), StrView(messageId));
    // An absent control id leaves the field empty but keeps its separator, as in "MSA|AA|".
    const Str msa = fmt::format("MSA|{}|{}", StrView(quarn::toString(code)),
                                StrView(controlId ? echoableControlId(*controlId) : Str()));
    return msh + "\r" + msa + "\r";
}

} // namespace edge::hl7
