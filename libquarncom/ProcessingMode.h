#pragma once
// The processing mode: whether received instances are kept exactly as they
// arrived or re-encoded for the cloud. The configuration key
// `dicom.processing_mode` holds it and every processing request carries it.

#include "quarnLib/json/readsAsText.h"
#include "quarnLib/string/Str.h"

#include <cstdint>

namespace quarncom {

/// Stored as a 32-bit integer; the values are those of `config.json`.
enum class ProcessingMode : std::int32_t {
    retain_original = 0, ///< every instance is kept exactly as received
    optimize = 1,        ///< instances are re-encoded where the decision says so
};

/// Reads "retain_original", "retain original", "optimize" or "optimized", ASCII
/// case-insensitively over the whole text. Any other text throws FromString
/// "Failed to parse ProcessingMode <text>".
void __fromString(quarn::string::StrView text, ProcessingMode& out);

/// "retain_original" or "optimize"; any other stored value is a corrupted
/// enumeration and ends the program through error::fatality.
quarn::string::Str __toString(ProcessingMode mode);

} // namespace quarncom

/// A JSON value of the mode (in config.json) is read through its text rule.
template <>
inline constexpr bool quarn::json::readsAsText<quarncom::ProcessingMode> = true;
