/*
 * Gives the generic enum name code a table for the toolkit's transfer syntaxes, in which a name's
 * position stands for its enumerator's value. The names must therefore follow the toolkit's
 * numbering without gaps.
 */
#pragma once
// The toolkit's transfer syntax enumeration written and read by its enumerator
// names ("EXS_JPEGProcess1"), from EXS_Unknown (-1) on.

#include "quarnLib/string/enumNames.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

template <>
struct quarn::string::EnumNames<E_TransferSyntax> {
    // The value of a name is this number plus its index: "EXS_JPEGProcess1" at index 5 stands for
    // 4, and the last of the 43 names, at index 42, for 41.
    static constexpr std::int64_t first = -1;
    static constexpr auto names = std::to_array<std::string_view>({
        "EXS_Unknown", "EXS_LittleEndianImplicit", "EXS_BigEndianImplicit", "EXS_LittleEndianExplicit",
        "EXS_BigEndianExplicit", "EXS_JPEGProcess1", "EXS_JPEGProcess2_4", "EXS_JPEGProcess3_5",
        "EXS_JPEGProcess6_8", "EXS_JPEGProcess7_9", "EXS_JPEGProcess10_12", "EXS_JPEGProcess11_13",
        "EXS_JPEGProcess14", "EXS_JPEGProcess15", "EXS_JPEGProcess16_18", "EXS_JPEGProcess17_19",
        "EXS_JPEGProcess20_22", "EXS_JPEGProcess21_23", "EXS_JPEGProcess24_26", "EXS_JPEGProcess25_27",
        "EXS_JPEGProcess28", "EXS_JPEGProcess29", "EXS_JPEGProcess14SV1", "EXS_RLELossless",
        "EXS_DeflatedLittleEndianExplicit", "EXS_JPEGLSLossless", "EXS_JPEGLSLossy",
        "EXS_JPEG2000LosslessOnly", "EXS_JPEG2000", "EXS_JPEG2000MulticomponentLosslessOnly",
        "EXS_JPEG2000Multicomponent", "EXS_JPIPReferenced", "EXS_JPIPReferencedDeflate",
        "EXS_MPEG2MainProfileAtMainLevel", "EXS_MPEG2MainProfileAtHighLevel", "EXS_MPEG4HighProfileLevel4_1",
        "EXS_MPEG4BDcompatibleHighProfileLevel4_1", "EXS_MPEG4HighProfileLevel4_2_For2DVideo",
        "EXS_MPEG4HighProfileLevel4_2_For3DVideo", "EXS_MPEG4StereoHighProfileLevel4_2",
        "EXS_HEVCMainProfileLevel5_1", "EXS_HEVCMain10ProfileLevel5_1",
        "EXS_PrivateGE_LEI_WithBigEndianPixelData",
    });
};
// Stops the build when the table's end and this enumerator disagree. Only the last enumerator is
// passed, so the order of the names before it has to be kept by hand.
static_assert(quarn::string::namesEndAt(EXS_PrivateGE_LEI_WithBigEndianPixelData));
