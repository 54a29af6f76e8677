/*
 * Fills the two kinds of routed instance, one from JSON members, the other from text fields in
 * fixed order.
 */
#include "quarnLib/conn/rpc/RoutedInstance.h"

#include "quarnLib/conn/rpc/internal/fields.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/string/toMessage.h"

#include <nlohmann/json.hpp>

namespace quarn::conn::rpc {

void DownlinkRoutedInstance::__fromJson(const nlohmann::json& j, DownlinkRoutedInstance& out) {
    out.id = internal::idText(j.at("id"), "unexpected JSON type for DownlinkRoutedInstance id");
    out.path = j.at("path").get_ref<const std::string&>();
    out.uri = j.at("uri").get_ref<const std::string&>();
}

void ExternalRoutedInstance::__fromString(const string::Str& text, ExternalRoutedInstance& out) {
    const std::vector<string::StrView> fields = internal::splitFields(text, '|');
    // "17||u" passes with an empty title, while "17|u" has two fields and throws. Empty text
    // splits into none and throws too.
    if (fields.size() < 3) throw makeError(error::Code::NotFound, toMessage("invalid external routing payload", text));
    out.id = fields[0];
    out.ae_title = fields[1];
    out.uri = fields[2];
}

void __fromString(string::StrView text, ExternalRoutedInstance& out) {
    // Copies the view because the member function takes a string.
    ExternalRoutedInstance::__fromString(string::Str(text), out);
}

} // namespace quarn::conn::rpc
