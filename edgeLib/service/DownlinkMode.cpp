/*
 * Converts the downlink mode to and from text, reading through a table that accepts two spellings
 * of one mode and writing through a switch whose texts the table reads back to the same mode.
 */
#include "edgeLib/service/DownlinkMode.h"

#include "quarnLib/error/Error.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/utils.h"

#include <array>
#include <string_view>
#include <utility>

namespace edge::service {

namespace {
// In the order they are tried; the first match decides.
constexpr std::array<std::pair<std::string_view, DownlinkMode>, 3> accepted{{
    {"DICOM", DownlinkMode::DICOM},
    {"Consumer Format", DownlinkMode::ConsumerFormat},
    {"ConsumerFormat", DownlinkMode::ConsumerFormat},
}};
} // namespace

// `out` is assigned only on a match, so it keeps its old value when this throws; "consumerformat"
// fails the first two entries and matches the third.
void __fromString(quarn::string::StrView text, DownlinkMode& out) {
    for (const auto& [name, mode] : accepted) {
        if (quarn::string::equalsNoCase(text, name)) {
            out = mode;
            return;
        }
    }
    throw quarn::makeError(quarn::error::Code::FromString,
                           quarn::toMessage("Invalid downlink mode string value", text));
}

quarn::string::Str __toString(DownlinkMode mode) {
    switch (mode) {
    case DownlinkMode::DICOM: return "DICOM";
    case DownlinkMode::ConsumerFormat: return "Consumer Format";
    }
    // Reached only by a value outside the enumerators, such as 2 cast to the type.
    throw quarn::makeError(quarn::error::Code::ToString,
                           quarn::toMessage("Corrupt downlink mode value", static_cast<std::int32_t>(mode)));
}

} // namespace edge::service
