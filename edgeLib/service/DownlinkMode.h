#pragma once
// edge::service::DownlinkMode: how the downlink service places the instances the
// cloud routes to this site into its folder. The configuration key
// `services.downlink.mode` holds it, always as one of its texts.

#include "quarnLib/json/readsAsText.h"
#include "quarnLib/string/Str.h"

#include <cstdint>

namespace edge::service {

/// Stored as a 32-bit integer.
enum class DownlinkMode : std::int32_t {
    DICOM = 0,          ///< the instances as DICOM files
    ConsumerFormat = 1, ///< the instances converted to consumer formats (JPEG, MP4, PDF)
};

/// Reads "DICOM", "Consumer Format" or "ConsumerFormat", a-z taken as A-Z and
/// nothing else folded or trimmed, over the whole text. Any other text throws
/// FromString "Invalid downlink mode string value <text>".
void __fromString(quarn::string::StrView text, DownlinkMode& out);

/// "DICOM" or "Consumer Format"; any other stored value throws ToString
/// "Corrupt downlink mode value <number>".
quarn::string::Str __toString(DownlinkMode mode);

} // namespace edge::service

/// A JSON value of the mode is read through its text rule: the number 1 is the
/// text "1", which is no mode.
template <>
inline constexpr bool quarn::json::readsAsText<edge::service::DownlinkMode> = true;
