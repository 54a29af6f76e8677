/*
 * Checks how an MP4 or a rendered JPEG is stored in the program's private block of group 0035, and
 * that a refused one leaves no payload behind. The tests build an input in the fixture's folder or
 * in memory, pass a dataset to one of the add functions and read the result back with blockBytes,
 * where 0x11 is the payload and 0x13 the mark of a pad byte. programBlock gives the block in use,
 * which depends on the creators already in the dataset. The JPEG tests also cover the choice of
 * window, seen through the captured log records.
 */
#include "libquarncom/dcmtk/load.h"
#include "libquarncom/dicom/consumerFormat.h"
#include "libquarncom/test/process/Fixtures.h"
#include "libquarncom/test/process/Inspect.h"

#include "quarnLib/error/Error.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/test/support/ErrorMatchers.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quarncom {
namespace {

using quarn::error::Code;
using quarn::file::Path;
using quarn::test::HasError;
using test::blockBytes;
using test::Fixtures;
using test::jpegDecodes;
using test::programBlock;

namespace fs = std::filesystem;

class ConsumerFormat : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(fx.ok()); }

    // A failed load is recorded with EXPECT, because ASSERT cannot be used in a function that
    // returns a value. The caller then gets an empty file format and goes on, so the later checks
    // fail too instead of dereferencing a missing result.
    DcmFileFormat load(const fs::path& path) {
        auto loaded = loadFile(Path(path));
        EXPECT_TRUE(loaded.hasValue()) << path;
        return loaded.hasValue() ? DcmFileFormat(**loaded) : DcmFileFormat();
    }

    Fixtures fx;
};

TEST_F(ConsumerFormat, Mp4OfOddLengthIsPaddedAndMarked) {
    // DICOM values have even length, so 1001 bytes must be stored as 1002 with a zero at the end,
    // while 1000 bytes stay as they are.
    for (const std::size_t size : {std::size_t{1001}, std::size_t{1000}}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\x5A');
        // The temporary stream closes at the end of this statement, so the whole file is on disk
        // before it is read below.
        std::ofstream(fx / "v.mp4", std::ios::binary) << bytes;
        DcmDataset d;
        addMp4ConsumerFormat(d, Path(fx / "v.mp4"));
        const auto stored = blockBytes(d, 0x11);
        ASSERT_TRUE(stored);
        if (size % 2) {
            EXPECT_EQ(*stored, bytes + '\0');
            EXPECT_EQ(blockBytes(d, 0x13), "1");
        } else {
            EXPECT_EQ(*stored, bytes);
            EXPECT_FALSE(blockBytes(d, 0x13)) << "(0035,xx13) only marks a pad byte";
        }
    }
}

TEST_F(ConsumerFormat, TheBlockFollowsAForeignCreator) {
    DcmDataset d;
    // The foreign creator takes (0035,0010) and with it the elements 0x1000 to 0x10FF. The program
    // must reserve 0x11 instead, which puts its payload at 0x1111; an element at 0x1011 would lie
    // in the other vendor's block.
    ASSERT_TRUE(d.putAndInsertString(DcmTagKey(0x0035, 0x0010), "OTHER_VENDOR").good());
    const unsigned char jpeg[] = {0xFF, 0xD8, 0xFF, 0xD9};
    internal::addPrivateConsumerFormat(d, quarn::memory::View<const unsigned char>(jpeg, sizeof jpeg));
    EXPECT_EQ(programBlock(d), Uint16{0x11});
    EXPECT_TRUE(d.tagExists(DcmTagKey(0x0035, 0x1111)));
    EXPECT_FALSE(d.tagExists(DcmTagKey(0x0035, 0x1011)));
}

TEST_F(ConsumerFormat, AFormatBeyondTheElementLengthIsRefused) {
    DcmDataset d;
    // Refused from its announced size alone: the bytes are never read.
    const unsigned char one = 0;
    // The inner handler checks the error code and throws again, so that EXPECT_THROW still sees
    // the exception and its type.
    EXPECT_THROW(
        {
            try {
                // The view claims 4294967295 bytes over a single real one, so any read of the
                // contents would run out of bounds. As an element length, 0xFFFFFFFF means
                // undefined length and cannot state a size.
                internal::addPrivateConsumerFormat(d, quarn::memory::View<const unsigned char>(&one, 0xFFFFFFFFull));
            } catch (const quarn::Error& e) {
                EXPECT_THAT(e, HasError(Code::InvalidParam));
                throw;
            }
        },
        quarn::Error);
    EXPECT_FALSE(d.tagExists(DcmTagKey(0x0035, 0x1011)));

    // A sparse file of 4 GiB is refused from its length, before it is read.
    {
        // truncate needs an existing file, so an empty one is created first.
        std::ofstream(fx / "huge.mp4");
    }
    // 0x100000000 is one more than the largest number a 32-bit length field can hold.
    ASSERT_EQ(::truncate((fx / "huge.mp4").c_str(), 0x100000000ll), 0);
    EXPECT_THROW(addMp4ConsumerFormat(d, Path(fx / "huge.mp4")), quarn::Error);
    EXPECT_FALSE(d.tagExists(DcmTagKey(0x0035, 0x1011)));
}

// One row of the rendering table. The options are appended to those common to every row, and
// `stored` is expected both as the return value and as the presence of the payload.
struct RenderCase {
    const char* name;
    const char* options;
    bool force;
    bool stored;
    const char* record; ///< the windowing record expected, or "" for none
};

TEST_F(ConsumerFormat, JpegRenderingFollowsWindowBitsAndColour) {
    const RenderCase cases[] = {
        {"monochrome 16 bits with a window", "bits=16 window=2048/4096", true, true, "Using window 0"},
        {"monochrome 16 bits without a window", "bits=16", true, true,
         "Using window \"automatic min-max windowing\""},
        {"monochrome 8 bits without a window, new handling", "bits=8", true, true, ""},
        {"monochrome 8 bits without a window, legacy", "bits=8", false, false, "Not applying windowing"},
        {"monochrome 8 bits with a window, legacy", "bits=8 window=128/256", false, true, "Using window 0"},
        {"RGB 8 bits with a window is rendered without one", "spp=3 window=128/256", true, true, ""},
        {"RGB 16 bits", "spp=3 bits=16 stored=16", true, true, ""},
        {"monochrome with a window that does not apply", "bits=16 window=0/0", true, false, "setWindow() failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = load(fx.make("img.dcm", std::string("modality=CR rows=48 cols=40 ") + c.options));
        DcmDataset& d = *file.getDataset();
        quarn::test::ScopedCapture capture;
        // Without the DICOM topic, the rows that expect no record could pass merely because
        // nothing was logged.
        quarn::log::setTopic(quarn::log::Topic::DICOM, true);
        EXPECT_EQ(internal::addJpegConsumerFormat(d, c.force), c.stored);
        const auto jpeg = blockBytes(d, 0x11);
        EXPECT_EQ(jpeg.has_value(), c.stored);
        if (jpeg) {
            EXPECT_TRUE(jpegDecodes(*jpeg, fx / "x.jpg"));
        }
        EXPECT_TRUE(d.tagExists(DCM_PixelData));
        EXPECT_EQ(d.getCurrentXfer(), EXS_LittleEndianExplicit) << "the source renders through a copy";

        std::vector<std::string> messages;
        for (const auto& r : capture.records()) {
            // Records of other topics are skipped, so a row that expects none still passes when
            // they are logged.
            if (r.topic != quarn::log::Topic::DICOM) continue;
            messages.push_back(r.message.std());
            for (const char* field : {"bits", "photometricInterpretation", "isMonochrome", "is16Bits", "hasWindow"}) {
                EXPECT_TRUE(r.fields.contains(field)) << field << " in " << r.message.std();
            }
        }
        // An expected record must equal one whole message, though others may stand beside it. An
        // empty string demands that no DICOM record was written at all.
        if (*c.record) {
            EXPECT_THAT(messages, ::testing::Contains(std::string(c.record)));
        } else {
            EXPECT_THAT(messages, ::testing::IsEmpty());
        }
    }
}

TEST_F(ConsumerFormat, AJpegLargerThanTheRawFrameIsStoredWhole) {
    // Noise compresses badly: at quality 99 its JPEG is larger than the rendered
    // frame, which a buffer sized to the frame could not hold.
    auto file = load(fx.make("noise.dcm", "modality=CR rows=32 cols=32 noise=1"));
    DcmDataset& d = *file.getDataset();
    ASSERT_TRUE(internal::addJpegConsumerFormat(d, true));
    const auto jpeg = blockBytes(d, 0x11);
    ASSERT_TRUE(jpeg);
    // At one byte per pixel the rendered frame takes 32 x 32 = 1024 bytes, and the JPEG has to
    // exceed that for the test to mean anything.
    EXPECT_GT(jpeg->size(), 32u * 32u);
    EXPECT_TRUE(jpegDecodes(*jpeg, fx / "noise.jpg"));
}

TEST_F(ConsumerFormat, AnImageThatDoesNotRenderStoresNothing) {
    // No Pixel Data: the toolkit refuses the image, and no empty JPEG may be
    // stored as if it had worked.
    auto file = load(fx.make("img.dcm", "modality=CR"));
    DcmDataset& d = *file.getDataset();
    ASSERT_TRUE(d.findAndDeleteElement(DCM_PixelData).good());
    EXPECT_FALSE(internal::addJpegConsumerFormat(d, true));
    // Not even the private creator may remain, since a reserved block without a payload would also
    // change the dataset.
    EXPECT_FALSE(programBlock(d));
}

TEST_F(ConsumerFormat, ATargetDatasetReceivesTheJpegRenderedFromTheSource) {
    auto file = load(fx.make("img.dcm", "modality=CR bits=16"));
    DcmDataset target;
    ASSERT_TRUE(internal::addJpegConsumerFormat(*file.getDataset(), true, std::ref(target)));
    EXPECT_TRUE(blockBytes(target, 0x11));
    // With a separate target, the source is only read: it gets neither payload nor creator.
    EXPECT_FALSE(programBlock(*file.getDataset()));
}

} // namespace
} // namespace quarncom
