#pragma once
// What the simulated cloud service recorded of the inbound HL7 uploads, for the
// HL7 service tests.

#include "quarnLib/string/base64.h"
#include "quarnLib/test/support/CloudSim.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace edge::test {

/// The bytes of an upload record's body ("" when none was sent): the file the
/// simulator kept (after "keep_bodies"), else the record's own copy, which it
/// keeps for small bodies only.
inline std::string uploadBody(const nlohmann::json& record) {
    if (const std::string kept = record.value("body_path", ""); !kept.empty()) {
        std::ifstream in(kept, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::string text = record.value("body_b64", "");
    // The decoder reads the URL alphabet without padding.
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!text.empty() && text.back() == '=') text.pop_back();
    const auto bytes = quarn::string::base64Decode<quarn::string::Base64UrlUnpadded>(text);
    if (!bytes.hasValue()) return "<body not base64>";
    return {reinterpret_cast<const char*>(bytes->data()), static_cast<std::size_t>(bytes->size())};
}

/// The records of inbound HL7 requests among `records`, oldest first.
inline std::vector<nlohmann::json> inboundHL7Records(const nlohmann::json& records) {
    std::vector<nlohmann::json> found;
    for (const auto& r : records)
        if (r.value("verb", "") == "inbound_hl7") found.push_back(r);
    return found;
}

} // namespace edge::test
