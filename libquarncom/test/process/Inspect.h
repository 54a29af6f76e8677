#pragma once
// Reading back what the processing wrote: the program's private block and its
// elements, the Pixel Data, and whether a JPEG decodes.

#include "libquarncom/test/process/Fixtures.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace quarncom::test {

/// The element number (0x10 to 0xFF) of the "SOLVANE_PRIVATE" creator at the top
/// level of group 0x0035, if any.
inline std::optional<Uint16> programBlock(DcmDataset& d) {
    for (Uint16 e = 0x10; e <= 0xFF; ++e) {
        OFString creator;
        if (d.findAndGetOFString(DcmTagKey(0x0035, e), creator).good() && creator == "SOLVANE_PRIVATE") return e;
    }
    return std::nullopt;
}

/// The bytes of (0035,xx<offset>) in the program's block, if present.
inline std::optional<std::string> blockBytes(DcmDataset& d, Uint16 offset) {
    const auto block = programBlock(d);
    if (!block) return std::nullopt;
    DcmElement* element = nullptr;
    if (d.findAndGetElement(DcmTagKey(0x0035, static_cast<Uint16>(*block << 8 | offset)), element).bad() ||
        element == nullptr)
        return std::nullopt;
    if (element->getVR() == EVR_OB) {
        Uint8* bytes = nullptr;
        if (element->getUint8Array(bytes).bad()) return std::string();
        return std::string(reinterpret_cast<const char*>(bytes), element->getLength());
    }
    OFString text;
    element->getOFStringArray(text);
    return std::string(text.c_str());
}

/// Whether `jpeg` decodes completely (ffmpeg reads it without an error).
inline bool jpegDecodes(const std::string& jpeg, const std::filesystem::path& scratch) {
    if (jpeg.size() < 4 || jpeg.compare(0, 2, "\xFF\xD8") != 0) return false;
    std::ofstream(scratch, std::ios::binary) << jpeg;
    const auto ran = runWords({"ffmpeg", "-v", "error", "-xerror", "-i", scratch.string(), "-f", "null", "-"});
    return ran.status == 0 && ran.out.empty();
}

inline bool hasPixelData(DcmDataset& d) { return d.tagExists(DCM_PixelData); }

} // namespace quarncom::test
