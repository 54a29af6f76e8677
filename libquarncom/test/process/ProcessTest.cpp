/*
 * Runs the whole processing of one DICOM file and checks what it leaves behind. A test makes an
 * input with the fixtures, passes it to run, and judges the returned flag, the output file and,
 * for kept instances, the log. False goes with an instance that is kept and has no output; true
 * goes with a written output, which is loaded again to look at its transfer syntax, Pixel Data and
 * private block. In these cases CR, DX and XA keep Pixel Data beside the consumer format, while CT
 * and US have it replaced.
 */
#include "libquarncom/dcmtk/load.h"
#include "libquarncom/dicom/process.h"
#include "libquarncom/test/process/Fixtures.h"
#include "libquarncom/test/process/Inspect.h"
#include "libquarncom/dicom/Request.h"

#include "quarnLib/log/Options.h"
#include "quarnLib/test/support/CaptureSink.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quarncom {
namespace {

using quarn::file::Path;
using test::blockBytes;
using test::Fixtures;
using test::hasPixelData;
using test::jpegDecodes;
using test::readBytes;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

class Process : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(fx.ok() && work.ok()); }

    /// Runs process on `input` in `mode` with a fresh working folder; returns its result.
    bool run(const fs::path& input, ProcessingMode mode = ProcessingMode::optimize) {
        // Clearing both places first makes what a test finds afterwards belong to this call, since
        // several tests send more than one input through the same fixture. Removing a path that
        // does not exist is not an error.
        fs::remove_all(work / "tmp");
        fs::create_directory(work / "tmp");
        fs::remove(output());
        processing::Request request;
        request.inputPath = Path(input);
        request.mode = mode;
        request.outputPath = Path(output());
        request.tempDir = Path(work / "tmp");
        return process(request);
    }

    fs::path output() const { return work / "out.dcm"; }

    DcmFileFormat load(const fs::path& path) {
        auto loaded = loadFile(Path(path));
        EXPECT_TRUE(loaded.hasValue()) << path;
        // After a failed load an empty object is returned, so the checks that follow can still
        // run.
        return loaded.hasValue() ? DcmFileFormat(**loaded) : DcmFileFormat();
    }

    // An absent attribute gives an empty string; several values come back joined with backslashes.
    static std::string text(DcmDataset& d, const DcmTagKey& key) {
        OFString value;
        d.findAndGetOFStringArray(key, value);
        return value.c_str();
    }

    /// The "reason" fields of the "Not processing" records.
    static std::vector<std::string> reasons(const quarn::test::ScopedCapture& capture) {
        std::vector<std::string> found;
        for (const auto& r : capture.records()) {
            // A record without a reason field makes at throw, which fails the test.
            if (r.message == quarn::string::StrView("Not processing")) found.push_back(r.fields.at("reason").get<std::string>());
        }
        return found;
    }

    Fixtures fx;
    quarn::test::TempFolder work;
};

TEST_F(Process, KeepReasonsLeaveTheInstanceAsReceived) {
    const auto base = fx.make("ct.dcm", "modality=CT");
    fx.tool({"dcmconv", "+td", base.string(), (fx / "deflated.dcm").string()});
    fx.make("sr.dcm", "modality=SR sopclass=1.2.840.10008.5.1.4.1.1.88.11");
    fx.make("pr.dcm", "modality=PR");
    fx.make("pdf.dcm", "modality=OT sopclass=1.2.840.10008.5.1.4.1.1.104.1");
    // Works on a copy because dcmodify changes the file in place; -nb stops it from leaving a
    // backup. The copy gains just the private creator, so that must be what keeps the instance.
    fx.tool({"cp", base.string(), (fx / "block.dcm").string()});
    fx.tool({"dcmodify", "-nb", "-i", "(0035,0010)=SOLVANE_PRIVATE", (fx / "block.dcm").string()});
    struct Case {
        const char* file;
        const char* reason;
    };
    // Reasons are matched by their beginning only. The PDF reason shows NullOpt because the
    // fixture writes no MIME type attribute; its SOP class is what marks it as a PDF.
    const Case cases[] = {
        {"sr.dcm", "SR (Structured Reporting) modality"},
        {"pr.dcm", "PR (Presentation State) modality"},
        {"deflated.dcm", "Transfer syntax is 1.2.840.10008.1.2.1.99 (Deflated Explicit VR Little Endian)"},
        {"pdf.dcm", "PDF detected MIMETypeOfEncapsulatedDocument='NullOpt:"},
        {"block.dcm", "Solvane private tag found at (0035,0010)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto before = readBytes(fx / c.file);
        quarn::test::ScopedCapture capture;
        quarn::log::setTopic(quarn::log::Topic::DICOM, true);
        EXPECT_FALSE(run(fx / c.file));
        EXPECT_FALSE(fs::exists(output()));
        EXPECT_EQ(readBytes(fx / c.file), before);
        // ElementsAre with one matcher also demands that exactly one reason was logged.
        EXPECT_THAT(reasons(capture), ::testing::ElementsAre(::testing::StartsWith(c.reason)));
    }
}

TEST_F(Process, RetainOriginalKeepsEveryInstance) {
    // Other tests show CR, CT and US instances much like these being processed in optimize mode,
    // so here it is the mode that keeps them. The last input has no Modality at all.
    std::vector<fs::path> inputs = {
        fx.make("cr.dcm", "modality=CR bits=16"),
        fx.make("ct.dcm", "modality=CT window=40/400"),
        fx.make("us.dcm", "modality=US frames=3 rows=32 cols=32"),
        fx.make("none.dcm", "modality=-"),
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input);
        const auto before = readBytes(input);
        quarn::test::ScopedCapture capture;
        quarn::log::setTopic(quarn::log::Topic::DICOM, true);
        EXPECT_FALSE(run(input, ProcessingMode::retain_original));
        EXPECT_FALSE(fs::exists(output()));
        EXPECT_EQ(readBytes(input), before);
        EXPECT_THAT(reasons(capture), ::testing::ElementsAre(HasSubstr("retain_original")));
    }
}

TEST_F(Process, NewHandlingAddsTheConsumerFormatAndReencodes) {
    struct Case {
        const char* name;
        const char* options;
        const char* syntax; ///< the written transfer syntax
        bool mp4;
    };
    // The 16-bit pixels are expected as JPEG-LS lossless, whose identifier ends in .80, and the
    // 8-bit ones as JPEG baseline, ending in .50. The cine gets its MP4 in addition to its JPEG
    // frames.
    const Case cases[] = {
        {"16-bit CR becomes JPEG-LS lossless", "modality=CR bits=16 stored=12 window=2048/4096", "1.2.840.10008.1.2.4.80",
         false},
        {"8-bit DX becomes JPEG baseline", "modality=DX", "1.2.840.10008.1.2.4.50", false},
        {"RGB CR with a window gets its JPEG", "modality=CR spp=3 window=128/256", "1.2.840.10008.1.2.4.50", false},
        {"multi-frame XA gets an MP4", "modality=XA frames=4 rows=32 cols=32", "1.2.840.10008.1.2.4.50", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto input = fx.make("in.dcm", c.options);
        const auto before = readBytes(input);
        ASSERT_TRUE(run(input));
        EXPECT_EQ(readBytes(input), before) << "the input stays as received";
        auto in = load(input);
        auto out = load(output());
        DcmDataset& d = *out.getDataset();
        EXPECT_STREQ(DcmXfer(d.getOriginalXfer()).getXferID(), c.syntax);
        EXPECT_EQ(text(d, DCM_SOPInstanceUID), text(*in.getDataset(), DCM_SOPInstanceUID));
        EXPECT_TRUE(hasPixelData(d));
        const auto consumer = blockBytes(d, 0x11);
        ASSERT_TRUE(consumer);
        if (c.mp4) {
            // An MP4 starts with a box of four size bytes followed by the name ftyp.
            EXPECT_EQ(consumer->substr(4, 4), "ftyp");
            // DICOM values have an even length, so an MP4 with an odd byte count needs a padding
            // byte; element 0x13 is expected in just that case. The size is taken from the first
            // entry of the working folder, so this relies on the MP4 being the only file left
            // there.
            EXPECT_EQ(blockBytes(d, 0x13).has_value(), readBytes(*fs::directory_iterator(work / "tmp")).size() % 2 == 1);
        } else {
            EXPECT_TRUE(jpegDecodes(*consumer, fx / "c.jpg"));
            EXPECT_FALSE(blockBytes(d, 0x13));
        }
        EXPECT_EQ(blockBytes(d, 0x15), "1");
        // The transfer syntax of the input, Explicit VR Little Endian, as the fixture script wrote
        // it.
        EXPECT_EQ(blockBytes(d, 0x20), "1.2.840.10008.1.2.1");
        EXPECT_TRUE(test::runWords({"dcmdump", output().string()}).status == 0);
    }
}

TEST_F(Process, JpegLsPixelsAreBitExact) {
    // With 16 bits stored the noise spreads over almost the full range up to 65535, so a loss in
    // the low or the high bits would show.
    const auto input = fx.make("cr.dcm", "modality=CR bits=16 stored=16 noise=1");
    ASSERT_TRUE(run(input));
    fx.tool({"dcmdjpls", output().string(), (fx / "decoded.dcm").string()});
    auto original = load(input);
    auto decoded = load(fx / "decoded.dcm");
    // Both pointers refer to memory owned by the two datasets, so original and decoded have to
    // outlive them.
    const Uint16* a = nullptr;
    const Uint16* b = nullptr;
    unsigned long na = 0, nb = 0;
    ASSERT_TRUE(original.getDataset()->findAndGetUint16Array(DCM_PixelData, a, &na).good());
    ASSERT_TRUE(decoded.getDataset()->findAndGetUint16Array(DCM_PixelData, b, &nb).good());
    // The lengths must agree first, because std::equal reads na values from b without knowing
    // where b ends.
    ASSERT_EQ(na, nb);
    EXPECT_TRUE(std::equal(a, a + na, b));
}

TEST_F(Process, LegacyReplacesThePixelDataByTheConsumerFormat) {
    // A CT with a window: a rendered JPEG, the derivation attributes, no Pixel Data.
    const auto ct = fx.make("ct.dcm", "modality=CT bits=16 window=40/400");
    ASSERT_TRUE(run(ct));
    {
        auto out = load(output());
        DcmDataset& d = *out.getDataset();
        EXPECT_EQ(text(d, DCM_DerivationDescription), "Solvane Lossy Pixel Optimization");
        EXPECT_EQ(text(d, DCM_ConversionType), "WSD");
        EXPECT_FALSE(hasPixelData(d));
        EXPECT_EQ(text(d, DCM_SOPInstanceUID), text(*load(ct).getDataset(), DCM_SOPInstanceUID));
        EXPECT_STREQ(DcmXfer(d.getOriginalXfer()).getXferID(), "1.2.840.10008.1.2.4.50");
        const auto jpeg = blockBytes(d, 0x11);
        ASSERT_TRUE(jpeg);
        EXPECT_TRUE(jpegDecodes(*jpeg, fx / "ct.jpg"));
        EXPECT_FALSE(blockBytes(d, 0x15)) << "only the new handling marks its format";
    }

    // A JPEG baseline instance: its own frame, byte for byte.
    const auto us = fx.make("us.dcm", "modality=US spp=3");
    const auto baseline = fx.tool({"dcmcjpeg", "+eb", us.string(), (fx / "usb.dcm").string()});
    ASSERT_TRUE(run(baseline));
    {
        auto in = load(baseline);
        auto out = load(output());
        DcmDataset& d = *out.getDataset();
        EXPECT_FALSE(hasPixelData(d));
        EXPECT_NE(text(d, DCM_DerivationDescription), "Solvane Lossy Pixel Optimization");
        const auto jpeg = blockBytes(d, 0x11);
        ASSERT_TRUE(jpeg);
        // The whole stored value is searched for in the input file's bytes, so a frame that was
        // decoded and encoded again would not be found.
        const auto raw = readBytes(baseline);
        EXPECT_NE(raw.find(*jpeg), std::string::npos) << "the stored frame is the received one";
    }

    // A cine: its MP4, no Pixel Data, the same UID.
    const auto cine = fx.make("cine.dcm", "modality=US frames=5 rows=32 cols=48 spp=3 ft=40");
    ASSERT_TRUE(run(cine));
    {
        auto out = load(output());
        DcmDataset& d = *out.getDataset();
        EXPECT_FALSE(hasPixelData(d));
        EXPECT_EQ(text(d, DCM_SOPInstanceUID), text(*load(cine).getDataset(), DCM_SOPInstanceUID));
        const auto mp4 = blockBytes(d, 0x11);
        ASSERT_TRUE(mp4);
        EXPECT_EQ(mp4->substr(4, 4), "ftyp");
    }

    // JPEG 2000: converted by gdcmconv, the intermediate file removed again.
    const auto j2k = fx.tool({"gdcmconv", "--j2k", ct.string(), (fx / "ct_j2k.dcm").string()});
    ASSERT_TRUE(run(j2k));
    EXPECT_TRUE(fs::is_empty(work / "tmp")) << "only the moved output was in the working folder";
    auto out = load(output());
    EXPECT_TRUE(blockBytes(*out.getDataset(), 0x11));
}

TEST_F(Process, ABaselineFrameWithoutJpegSignatureFails) {
    // A JPEG baseline instance whose first fragment is not a JPEG: an error, no output.
    const auto input = fx.make("us.dcm", "modality=US");
    const auto baseline = fx.tool({"dcmcjpeg", "+eb", input.string(), (fx / "b.dcm").string()});
    auto bytes = readBytes(baseline);
    // The first FF D8 FF in the file is taken as the start of the first fragment. Overwriting two
    // bytes in place keeps the lengths and offsets valid, so the file still loads and the
    // signature check is what fails.
    const auto soi = bytes.find("\xFF\xD8\xFF");
    ASSERT_NE(soi, std::string::npos);
    bytes[soi] = '\x89';
    bytes[soi + 1] = '\x50';
    std::ofstream(fx / "broken.dcm", std::ios::binary) << bytes;
    try {
        static_cast<void>(run(fx / "broken.dcm"));
        ADD_FAILURE() << "no error";
    } catch (const quarn::Error& e) {
        EXPECT_EQ(e.message(), "Expected JPEG file signature but got '0x89 0x50'");
    }
    EXPECT_FALSE(fs::exists(output()));
}

} // namespace
} // namespace quarncom
