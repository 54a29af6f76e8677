// Frame counts and the bytes of compressed frames, compared with pydicom's own
// frame generator on files that pydicom encapsulated.

#include "libquarncom/dcmtk/init.h"
#include "libquarncom/dcmtk/load.h"
#include "libquarncom/dicom/frames.h"
#include "libquarncom/test/support/tools.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/TempFolder.h"
#include "quarnLib/test/support/fileContents.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

using quarn::test::readFile;
using quarn::error::Code;
using quarn::test::HasError;
using quarn::test::IsOk;

/// Encapsulated files and, beside each, pydicom's frames "<name>.<n>.frame".
class FramesTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite, so all tests share one folder. Leave the
    // files made here unchanged and add new ones under other names, as cut.dcm does.
    static void SetUpTestSuite() {
        folder = new quarn::test::TempFolder();
        // Byte i of frame n is (i * 31 + n * 7 + 3) % 256: frame 0 starts 3, 34, 65 and frame 1
        // starts 10, 41, so mixed-up frames differ from their first byte. The data is no real JPEG
        // despite the declared syntax, which is enough because these tests take frames out without
        // decoding them. The text "abc " replaces "7777" at the same length of 4, which keeps the
        // rest of the file readable.
        const auto made = quarncom::test::python(quarncom::test::kPrelude + R"(
import os
from pydicom.encaps import encapsulate, generate_pixel_data_frame
out = sys.argv[1]
def frame(n, size):
    return bytes((i * 31 + n * 7 + 3) % 256 for i in range(size))
def case(name, frames, per_frame, bot, frames_value=None):
    ds = image(8, rows=16, cols=16, frames=len(frames))
    ds.PixelData = encapsulate(frames, fragments_per_frame=per_frame, has_bot=bot)
    ds["PixelData"].is_undefined_length = True
    ds["PixelData"].VR = "OB"
    if frames_value is not None:
        # pydicom refuses a text that is no number: a stand-in is replaced in the file.
        ds.NumberOfFrames = "7777" if frames_value == "abc" else frames_value
    elif len(frames) == 1 and "NumberOfFrames" in ds:
        del ds.NumberOfFrames
    path = os.path.join(out, name + ".dcm")
    save(ds, path, syntax="1.2.840.10008.1.2.4.50")
    if frames_value == "abc":
        data = open(path, "rb").read().replace(b"IS\x04\x007777", b"IS\x04\x00abc ")
        open(path, "wb").write(data)
    for n, f in enumerate(generate_pixel_data_frame(ds.PixelData, len(frames))):
        open(os.path.join(out, "%s.%d.frame" % (name, n)), "wb").write(f)
case("one", [frame(0, 600)], 1, False)
case("big_one", [frame(0, 6000)], 1, False)
case("three_fragments", [frame(0, 900)], 3, False)
case("three_frames", [frame(0, 300), frame(1, 5000), frame(2, 122)], 1, False)
case("two_frames_bot", [frame(0, 1200), frame(1, 602)], 3, True)
case("frames_zero", [frame(0, 100)], 1, False, frames_value="0")
case("frames_negative", [frame(0, 100)], 1, False, frames_value="-1")
case("frames_text", [frame(0, 100)], 1, False, frames_value="abc")
ds = image(8, rows=16, cols=16)
save(ds, os.path.join(out, "native.dcm"))
# Three frames, three fragments each, no offset table: the frames cannot be told apart.
case("no_bot_ambiguous", [frame(0, 300), frame(1, 300), frame(2, 300)], 3, False)
)",
                                                 {folder->path().string()});
        ASSERT_EQ(made.status, 0) << made.out;
    }
    static void TearDownTestSuite() {
        delete folder;
        folder = nullptr;
    }
    static std::filesystem::path at(const std::string& name) { return folder->path() / name; }

    // Returns a copy, so the result does not depend on the loaded object, which ends with this
    // call. ASSERT cannot be used in a function that returns a value; a failed load is therefore
    // recorded and the caller goes on with an empty file format.
    DcmFileFormat load(const std::string& name) {
        auto loaded = quarncom::loadFile(quarn::file::Path(at(name + ".dcm").string()));
        EXPECT_THAT(loaded, IsOk());
        return loaded.hasValue() ? DcmFileFormat(**loaded) : DcmFileFormat();
    }

    // A pointer, so that the folder is created and released with the suite and not at program
    // start and exit.
    static inline quarn::test::TempFolder* folder = nullptr;
};

TEST_F(FramesTest, FramesEqualPydicomsFrames) {
    // The four cases are one fragment for one frame, several fragments joined into one frame, one
    // fragment per frame without an offset table, and several fragments per frame told apart by
    // the offset table.
    for (const auto& [name, count] : {std::pair{"one", 1}, std::pair{"three_fragments", 1},
                                      std::pair{"three_frames", 3}, std::pair{"two_frames_bot", 2}}) {
        SCOPED_TRACE(name);
        DcmFileFormat ff = load(name);
        DcmDataset& ds = *ff.getDataset();
        ASSERT_EQ(quarncom::getNumberOfFrames(ds), static_cast<std::uint64_t>(count));
        for (int n = 0; n < count; ++n) {
            const auto frame = quarncom::extractEncapsulatedFrame(ds, n);
            const std::string expected = readFile(at(std::string(name) + "." + std::to_string(n) + ".frame"));
            // Without this an empty expectation would match an empty frame.
            ASSERT_FALSE(expected.empty());
            EXPECT_EQ(std::string(frame.begin(), frame.end()), expected) << "frame " << n;
        }
    }
}

TEST_F(FramesTest, FrameIndexOutOfRange) {
    DcmFileFormat ff = load("three_frames");
    // Indices start at 0, so 3 is the first one past the end of three frames.
    try {
        (void)quarncom::extractEncapsulatedFrame(*ff.getDataset(), 3);
        ADD_FAILURE() << "index 3 of 3 frames must throw";
    } catch (const quarn::Error& e) {
        EXPECT_THAT(e, HasError(Code::InvalidParam, "Frame index 3 is out of range for NumberOfFrames 3"));
    }
}

TEST_F(FramesTest, NumberOfFramesBelowOneOrNotANumberIsRefused) {
    for (const char* name : {"frames_zero", "frames_negative", "frames_text"}) {
        SCOPED_TRACE(name);
        DcmFileFormat ff = load(name);
        EXPECT_THROW((void)quarncom::getNumberOfFrames(*ff.getDataset()), quarn::Error);
        // Extraction must refuse the bad count too, even for index 0, and not fall back to a
        // single frame.
        EXPECT_THROW((void)quarncom::extractEncapsulatedFrame(*ff.getDataset(), 0), quarn::Error);
    }
    // Loaded again to check the code and the text. The loop above already fails if this file does
    // not throw, so the try block needs no failure of its own.
    DcmFileFormat ff = load("frames_negative");
    try {
        (void)quarncom::getNumberOfFrames(*ff.getDataset());
    } catch (const quarn::Error& e) {
        EXPECT_THAT(e, HasError(Code::InvalidState, "Invalid NumberOfFrames -1"));
    }
}

TEST_F(FramesTest, NativePixelDataAndAmbiguousFragmentsThrow) {
    DcmFileFormat native = load("native");
    // Index 0 is within range here; the call must fail because uncompressed pixel data has no
    // fragments to take.
    EXPECT_THROW((void)quarncom::extractEncapsulatedFrame(*native.getDataset(), 0), quarn::Error);
    DcmFileFormat ambiguous = load("no_bot_ambiguous");
    // Frame 0 starts at item 1, but where it ends is not known.
    EXPECT_THROW((void)quarncom::extractEncapsulatedFrame(*ambiguous.getDataset(), 0), quarn::Error);
    // With nine fragments for three frames and no offset table, neither the start nor the end of
    // frame 1 can be told.
    EXPECT_THROW((void)quarncom::extractEncapsulatedFrame(*ambiguous.getDataset(), 1), quarn::Error);
}

TEST_F(FramesTest, FragmentCutShortFailsBeforeTheFrameIsAllocated) {
    // A 6000-byte fragment (left in the file by the load) cut short: the load goes
    // on after set-up, the frame fails with the toolkit's error.
    const std::string whole = readFile(at("big_one.dcm"));
    const auto cut = at("cut.dcm");
    // The temporary stream is flushed and closed at the end of this statement, before the file is
    // loaded. Dropping the last 3000 bytes leaves a fragment that still declares 6000 bytes but
    // holds only about half of them.
    std::ofstream(cut, std::ios::binary) << whole.substr(0, whole.size() - 3000);
    quarncom::init();
    {
        auto loaded = quarncom::loadFile(quarn::file::Path(cut.string()));
        ASSERT_THAT(loaded, IsOk());
        try {
            (void)quarncom::extractEncapsulatedFrame(*(*loaded)->getDataset(), 0);
            ADD_FAILURE() << "a fragment cut short must fail";
        } catch (const quarn::Error& e) {
            EXPECT_THAT(e, HasError(Code::DcmtkLib));
        }
    }
    // Comes after the inner scope has destroyed the loaded file, so that file does not outlive the
    // library's set-up.
    quarncom::deinit();
}

} // namespace
