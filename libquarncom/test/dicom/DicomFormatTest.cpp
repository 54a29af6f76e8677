// The re-encoding target of files compressed by the toolkit's tools and gdcmconv.

#include "libquarncom/dcmtk/init.h"
#include "libquarncom/dcmtk/load.h"
#include "libquarncom/dcmtk/transferSyntax.h"
#include "libquarncom/dicom/DicomFormat.h"
#include "libquarncom/test/support/tools.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/TempFolder.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmjpeg/djrploss.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using quarn::test::IsOk;
using quarncom::test::quote;

// Writes small source images with a Python script, compresses them with command-line tools, and
// checks which transfer syntax determineDicomFormat picks as the target, or that it picks none.
// Each table row is made, loaded and checked for the syntax it arrived in before the decision is
// looked at, so a tool that wrote something else is not mistaken for a wrong target. The second
// test checks the syntax names in both directions; the first compares arrival syntaxes by those
// names.
TEST(DicomFormatTest, TargetPerTransferSyntaxAndBitDepth) {
    quarn::test::TempFolder tmp;
    const auto at = [&](const char* name) { return (tmp.path() / name).string(); };
    // The list at the end becomes argv[1] to argv[3], in that order. The image made with 12 bits
    // is the one the table calls 16.dcm.
    const auto made = quarncom::test::python(quarncom::test::kPrelude + R"(
save(image(8, rows=16, cols=16), sys.argv[1])
save(image(12, rows=16, cols=16), sys.argv[2])
ds = image(8, rows=16, cols=16)
del ds.BitsAllocated
save(ds, sys.argv[3])
)",
                                             {at("8.dcm"), at("16.dcm"), at("nobits.dcm")});
    ASSERT_EQ(made.status, 0) << made.out;

    struct Case {
        const char* name;
        const char* tool; // made from the source with this command line, or the source itself
        const char* source;
        E_TransferSyntax arrival;
        std::optional<E_TransferSyntax> target;
    };
    // Both the arrival syntax and the bit depth decide. Lossless JPEG SV1 goes to baseline JPEG
    // from the 8-bit source, but has no target from the 12-bit one, whereas process 14 from that
    // same source goes to JPEG-LS. The JPEG 2000 rows have no target at either depth, and a
    // missing BitsAllocated gives the 8-bit target.
    const Case cases[] = {
        {"8.dcm", nullptr, nullptr, EXS_LittleEndianExplicit, EXS_JPEGProcess1},
        {"8-baseline.dcm", "dcmcjpeg +eb", "8.dcm", EXS_JPEGProcess1, std::nullopt},
        {"8-rle.dcm", "dcmcrle", "8.dcm", EXS_RLELossless, EXS_JPEGProcess1},
        {"8-sv1.dcm", "dcmcjpeg +e1", "8.dcm", EXS_JPEGProcess14SV1, EXS_JPEGProcess1},
        {"8-j2k.dcm", "gdcmconv --j2k", "8.dcm", EXS_JPEG2000LosslessOnly, std::nullopt},
        {"16.dcm", nullptr, nullptr, EXS_LittleEndianExplicit, EXS_JPEGLSLossless},
        {"16-sv1.dcm", "dcmcjpeg +e1", "16.dcm", EXS_JPEGProcess14SV1, std::nullopt},
        {"16-p14.dcm", "dcmcjpeg +el", "16.dcm", EXS_JPEGProcess14, EXS_JPEGLSLossless},
        {"16-extended.dcm", "dcmcjpeg +ee", "16.dcm", EXS_JPEGProcess2_4, std::nullopt},
        {"16-jpls.dcm", "dcmcjpls +el", "16.dcm", EXS_JPEGLSLossless, std::nullopt},
        {"16-jpls-near.dcm", "dcmcjpls +en", "16.dcm", EXS_JPEGLSLossy, std::nullopt},
        {"16-rle.dcm", "dcmcrle", "16.dcm", EXS_RLELossless, EXS_JPEGLSLossless},
        {"16-j2k.dcm", "gdcmconv --j2k", "16.dcm", EXS_JPEG2000LosslessOnly, std::nullopt},
        {"16-j2k-lossy.dcm", "gdcmconv --j2k --lossy -r 8", "16.dcm", EXS_JPEG2000, std::nullopt},
        {"nobits.dcm", nullptr, nullptr, EXS_LittleEndianExplicit, EXS_JPEGProcess1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.tool != nullptr) {
            // Input comes first, then output: the 8-rle.dcm row runs dcmcrle on 8.dcm and writes
            // 8-rle.dcm. The sources come from the script, so no row depends on another.
            const auto ran = quarncom::test::run(std::string(c.tool) + " " + quote(at(c.source)) + " " + quote(at(c.name)));
            ASSERT_EQ(ran.status, 0) << ran.out;
        }
        auto file = quarncom::loadFile(quarn::file::Path(at(c.name)));
        ASSERT_THAT(file, IsOk());
        DcmDataset& ds = *(*file)->getDataset();
        ASSERT_EQ(quarn::toStringChecked(ds.getCurrentXfer()).value(), quarn::toStringChecked(c.arrival).value());
        const auto format = quarncom::determineDicomFormat(ds);
        // Fatal, because the lines below dereference c.target once format is known to hold a
        // value.
        ASSERT_EQ(format.has_value(), c.target.has_value());
        if (!format) continue;
        EXPECT_EQ(format->transferSyntax, *c.target);
        if (*c.target == EXS_JPEGProcess1) {
            // The cast gives null for absent parameters as well as for another type, so the next
            // check covers both. The pointer is borrowed and format keeps ownership.
            const auto* lossy = dynamic_cast<const DJ_RPLossy*>(format->parameters.get());
            ASSERT_NE(lossy, nullptr);
            EXPECT_EQ(lossy->getQuality(), 99);
        } else {
            EXPECT_EQ(format->parameters, nullptr);
        }
    }
}

// The toolkit gives EXS_Unknown the value -1 and implicit little endian 0, so names looked up by a
// plain zero-based index would be shifted by one.
TEST(DicomFormatTest, TransferSyntaxNamesStartAtUnknown) {
    EXPECT_EQ(quarn::toStringChecked(EXS_Unknown).value(), "EXS_Unknown");
    EXPECT_EQ(quarn::toStringChecked(EXS_LittleEndianImplicit).value(), "EXS_LittleEndianImplicit");
    EXPECT_EQ(quarn::toStringChecked(EXS_JPEGProcess1).value(), "EXS_JPEGProcess1");
    EXPECT_EQ(quarn::toStringChecked(EXS_PrivateGE_LEI_WithBigEndianPixelData).value(),
              "EXS_PrivateGE_LEI_WithBigEndianPixelData");
    // Every name is the toolkit's enumerator of that value.
    EXPECT_EQ(quarn::string::enumFromName<E_TransferSyntax>("EXS_JPEGLSLossless"), EXS_JPEGLSLossless);
    EXPECT_EQ(quarn::string::enumFromName<E_TransferSyntax>("EXS_JPEG2000"), EXS_JPEG2000);
    EXPECT_EQ(quarn::string::enumFromName<E_TransferSyntax>("EXS_RLELossless"), EXS_RLELossless);
}

} // namespace
