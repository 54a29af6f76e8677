#pragma once
// Helpers shared by the readers of the cloud's message types.

#include "quarnLib/string/Str.h"

#include <nlohmann/json_fwd.hpp>

#include <vector>

namespace quarn::conn::rpc::internal {

/// `text` split at every `separator`, empty fields kept; an empty text gives no
/// field at all.
std::vector<string::StrView> splitFields(string::StrView text, char separator);

/// The text of an identifier member: a text as it is, an unsigned integer in
/// decimal. Any other kind throws JsonType with `wrongType` as the message.
string::Str idText(const nlohmann::json& id, string::StrView wrongType);

} // namespace quarn::conn::rpc::internal
