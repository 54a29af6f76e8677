#pragma once
// quarn::conn::rpc::HL7OutboundMessage: one HL7 message that the cloud service
// wants delivered on the site, one element of the reply's
// "hl7_outbound_messages" array.

#include "quarnLib/string/Str.h"

#include <nlohmann/json_fwd.hpp>

namespace quarn::conn::rpc {

struct HL7OutboundMessage {
    /// The cloud service's identifier of the message; confirmations send it back.
    string::Str id;
    /// The HL7 message text.
    string::Str outbound_message;

    /// Fills `out` from a JSON object: "id" as DownlinkRoutedInstance reads it
    /// (JsonType "unexpected JSON type for outbound message id" for another
    /// kind), then "outbound_message", which must be a text. A missing member
    /// throws the JSON library's out-of-range error.
    static void __fromJson(const nlohmann::json& j, HL7OutboundMessage& out);
};

} // namespace quarn::conn::rpc
