/*
 * Reads one outbound HL7 message from its JSON object; idText gives the number 42 and the text
 * "42" the same id.
 */
#include "quarnLib/conn/rpc/HL7OutboundMessage.h"

#include "quarnLib/conn/rpc/internal/fields.h"

#include <nlohmann/json.hpp>

namespace quarn::conn::rpc {

void HL7OutboundMessage::__fromJson(const nlohmann::json& j, HL7OutboundMessage& out) {
    out.id = internal::idText(j.at("id"), "unexpected JSON type for outbound message id");
    out.outbound_message = j.at("outbound_message").get_ref<const std::string&>();
}

} // namespace quarn::conn::rpc
