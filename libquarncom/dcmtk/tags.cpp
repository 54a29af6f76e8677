/*
 * Reads one element of an item through the toolkit accessor that the VR tag type selects at
 * compile time. The private helper returns the toolkit's condition beside the value, and getTagOpt
 * sorts that condition into a value, an empty optional or an error. The header's other readers are
 * built on getTagOpt.
 */
#include "libquarncom/dcmtk/tags.h"

#include "libquarncom/dcmtk/error.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>

namespace quarncom {

namespace {

/// One toolkit accessor call per VR tag type, never into sub-sequences.
template <class V>
OFCondition read(DcmItem& item, const DcmTagKey& tag, VRValue<V>& out) {
    // The third argument, 0, is the position of the value, so a DS element holding "1.5\2.5" gives
    // 1.5. The output is assigned on failure too, so the caller must look at the condition before
    // using it.
    if constexpr (std::is_same_v<V, VR::DS>) {
        Float64 v = 0;
        OFCondition c = item.findAndGetFloat64(tag, v, 0, OFFalse);
        out = v;
        return c;
    } else if constexpr (std::is_same_v<V, VR::IS>) {
        Sint32 v = 0;
        OFCondition c = item.findAndGetSint32(tag, v, 0, OFFalse);
        out = v;
        return c;
    } else if constexpr (std::is_same_v<V, VR::US>) {
        Uint16 v = 0;
        OFCondition c = item.findAndGetUint16(tag, v, 0, OFFalse);
        out = v;
        return c;
    } else if constexpr (std::is_same_v<V, VR::OB>) {
        // The toolkit hands out a pointer into the element and no bytes are copied; a null pointer
        // becomes an empty view.
        const Uint8* bytes = nullptr;
        unsigned long count = 0;
        OFCondition c = item.findAndGetUint8Array(tag, bytes, &count, OFFalse);
        out = bytes != nullptr ? VRValue<V>(bytes, count) : VRValue<V>();
        return c;
    } else {
        // Serves every tag type not named above. The length comes from the toolkit, so the view
        // does not depend on a terminating zero.
        const char* text = nullptr;
        Uint32 length = 0;
        OFCondition c = item.findAndGetString(tag, text, length, OFFalse);
        out = text != nullptr ? quarn::string::StrView(text, length) : quarn::string::StrView();
        return c;
    }
}

} // namespace

template <class V>
quarn::ErrorOr<std::optional<VRValue<V>>> getTagOpt(DcmItem& item, const DcmTagKey& tag,
                                                   std::source_location location) {
    VRValue<V> value{};
    const OFCondition c = read<V>(item, tag, value);
    // An element that is present but has empty text gives an optional holding an empty view, which
    // differs from the empty optional of a missing one.
    if (c.good()) return std::optional<VRValue<V>>(value);
    if (isTagNotFound(c)) return std::optional<VRValue<V>>();
    return makeDcmtkErr(c, location);
}

// The template's body is visible only in this source, so each tag type needs its instantiation
// here; a new one without it fails at link time.
template quarn::ErrorOr<std::optional<VRValue<VR::AE>>> getTagOpt<VR::AE>(DcmItem&, const DcmTagKey&, std::source_location);
template quarn::ErrorOr<std::optional<VRValue<VR::CS>>> getTagOpt<VR::CS>(DcmItem&, const DcmTagKey&, std::source_location);
template quarn::ErrorOr<std::optional<VRValue<VR::DA>>> getTagOpt<VR::DA>(DcmItem&, const DcmTagKey&, std::source_location);
template quarn::ErrorOr<std::optional<VRValue<VR::LO>>> getTagOpt<VR::LO>(DcmItem&, const DcmTagKey&, std::source_location);
template quarn::ErrorOr<std::optional<VRValue<VR::PN>>> getTagOpt<VR::PN>(DcmItem&, const DcmTagKey&, std::source_location);
template quarn::ErrorOr<std::optional<VRValue<VR::UI>>> getTagOpt<VR::UI>(DcmItem&, const DcmTagKey&, std::source_location);
template quarn::ErrorOr<std::optional<VRValue<VR::DS>>> getTagOpt<VR::DS>(DcmItem&, const DcmTagKey&, std::source_location);
template quarn::ErrorOr<std::optional<VRValue<VR::IS>>> getTagOpt<VR::IS>(DcmItem&, const DcmTagKey&, std::source_location);
template quarn::ErrorOr<std::optional<VRValue<VR::US>>> getTagOpt<VR::US>(DcmItem&, const DcmTagKey&, std::source_location);
template quarn::ErrorOr<std::optional<VRValue<VR::OB>>> getTagOpt<VR::OB>(DcmItem&, const DcmTagKey&, std::source_location);

} // namespace quarncom
