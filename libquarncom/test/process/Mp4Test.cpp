/*
 * Checks the way from a dataset's pixel data to an MP4 made by ffmpeg. The first tests cover the
 * parts that start no program: the frame rate and bitrate that follow from the attributes, and the
 * exact argument list built from such values. The others share a fixture that makes DICOM files
 * and loads them. Most of these call createMp4FromPixelData with the real ffmpeg, a failing script
 * or no program at all, and successful results are read back through ffprobe. The last one follows
 * a JPEG 2000 file through gdcmconv.
 */
#include "libquarncom/dcmtk/load.h"
#include "libquarncom/dicom/externalTool.h"
#include "libquarncom/dicom/jpeg2000.h"
#include "libquarncom/dicom/mp4.h"
#include "libquarncom/dicom/videoParameters.h"
#include "libquarncom/test/process/Fixtures.h"

#include "quarnLib/error/Error.h"
#include "quarnLib/test/support/ErrorMatchers.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quarncom {
namespace {

using quarn::error::Code;
using quarn::file::Path;
using quarn::test::HasError;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using test::Fixtures;
using test::runWords;

namespace fs = std::filesystem;

// Values for one test dataset. A null pointer or a zero leaves the attribute out altogether, so
// only the string fields can put an attribute with the value 0 into the dataset.
struct Attributes {
    const char* frameTime = nullptr;
    const char* cineRate = nullptr;
    const char* frameTimeVector = nullptr;
    Uint16 rows = 0;
    Uint16 columns = 0;
};

DcmDataset datasetWith(const Attributes& a) {
    DcmDataset d;
    bool put = true;
    if (a.frameTime) put = put && d.putAndInsertString(DCM_FrameTime, a.frameTime).good();
    if (a.cineRate) put = put && d.putAndInsertString(DCM_CineRate, a.cineRate).good();
    if (a.frameTimeVector) put = put && d.putAndInsertString(DCM_FrameTimeVector, a.frameTimeVector).good();
    if (a.rows) put = put && d.putAndInsertUint16(DCM_Rows, a.rows).good();
    if (a.columns) put = put && d.putAndInsertUint16(DCM_Columns, a.columns).good();
    EXPECT_TRUE(put);
    return d;
}

TEST(VideoParameters, FrameRateAndBitrateFollowTheAttributes) {
    struct Case {
        const char* name;
        Attributes attributes;
        VideoParameters expected;
    };
    // A rate is 1000 divided by the Frame Time in milliseconds: 40 gives 25, and 80 gives 12.5,
    // which rounds to 13. The leading 0 of a Frame Time Vector counts in its mean, so 120 / 4 is
    // 30 ms, or 33 fps. Frame Time 2000 would be 0.5 fps and, with no Cine Rate to turn to, ends
    // at the default of 15. Bitrates are in kbit/s, and 512 is the lowest expected here.
    const Case cases[] = {
        {"Frame Time 40 ms", {.frameTime = "40"}, {25, 512}},
        {"Cine Rate 12 without Frame Time", {.cineRate = "12"}, {12, 512}},
        {"mean of Frame Time Vector 0, 40, 40, 40", {.frameTimeVector = "0\\40\\40\\40"}, {33, 512}},
        {"Frame Time Vector of zeros", {.frameTimeVector = "0\\0"}, {15, 512}},
        {"no rate attribute", {}, {15, 512}},
        {"Frame Time 2000 ms is below 1 fps", {.frameTime = "2000"}, {15, 512}},
        {"Frame Time wins over Cine Rate", {.frameTime = "40", .cineRate = "12"}, {25, 512}},
        {"an unusable Frame Time gives way to Cine Rate", {.frameTime = "0", .cineRate = "12"}, {12, 512}},
        {"512 x 512 at 30", {.cineRate = "30", .rows = 512, .columns = 512}, {30, 1536}},
        {"512 x 512 without rate", {.rows = 512, .columns = 512}, {15, 1280}},
        {"64 x 64 at 15", {.cineRate = "15", .rows = 64, .columns = 64}, {15, 512}},
        {"800 x 600 at 12.5 (Frame Time 80)", {.frameTime = "80", .rows = 600, .columns = 800}, {13, 2048}},
        {"a rate too large for ffmpeg counts as none", {.frameTime = "1e-300"}, {15, 512}},
    };
    for (const auto& c : cases) {
        auto d = datasetWith(c.attributes);
        const auto v = internal::videoParameters(d);
        EXPECT_EQ(v.fps, c.expected.fps) << c.name;
        EXPECT_EQ(v.bitrate, c.expected.bitrate) << c.name;
    }
    // frameRate keeps the fraction, 33.33 here; the rounding to 33 shows only in the result of
    // videoParameters.
    auto d = datasetWith({.frameTimeVector = "0\\40\\40\\40"});
    ASSERT_TRUE(internal::frameRate(d).has_value());
    EXPECT_DOUBLE_EQ(*internal::frameRate(d), 1000.0 / 30);
}

TEST(Mp4Arguments, AreTheFixedListWithTheDecoderOfJpegFramesAndPaddingForOddSizes) {
    // The order matters to ffmpeg: options before -i describe the input and those after it the
    // output. The buffer size is twice the maximum rate, 2 x 1536 = 3072.
    const std::vector<std::string> fixed = {
        "/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-f", "image2pipe", "-framerate", "30", "-i", "-",
        "-b:v", "1536k", "-threads", "0", "-codec:v", "libx264", "-pix_fmt", "yuv420p", "-profile:v", "baseline",
        "-level:v", "3.0", "-preset", "medium", "-movflags", "faststart", "-r", "30", "-maxrate:v", "1536k",
        "-bufsize:v", "3072k", "/tmp/w/out.mp4"};
    const auto build = [](bool jpeg, bool odd) {
        return internal::ffmpegArguments(Path("/usr/bin/ffmpeg"), {30, 1536}, {.jpegFrames = jpeg, .padToEven = odd},
                                         Path("/tmp/w/out.mp4"));
    };
    EXPECT_EQ(build(false, false).size(), 33u);
    EXPECT_THAT(build(false, false), ElementsAreArray(fixed));

    auto odd = fixed;
    // The filter has to stand before the output path, which is the last argument. It rounds each
    // side up to an even number, 47 to 48 for example, because libx264 needs even sizes for
    // yuv420p.
    odd.insert(odd.end() - 1, {"-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2"});
    EXPECT_THAT(build(false, true), ElementsAreArray(odd));

    auto jpeg = fixed;
    // Index 6 is just after -f image2pipe and still ahead of -i, so this -codec:v names the
    // decoder of the input, while the later one names the encoder.
    jpeg.insert(jpeg.begin() + 6, {"-codec:v", "mjpeg"});
    EXPECT_THAT(build(true, false), ElementsAreArray(jpeg));
}

/// What ffprobe says of an MP4 file.
struct Probe {
    std::string codec, profile, pixelFormat, rate;
    int width = 0, height = 0, frames = 0;
};

Probe probe(const fs::path& mp4) {
    // -count_frames makes ffprobe read through the stream, so nb_read_frames is a real count and
    // not a header value. Without wrappers the default format prints one key=value per line, which
    // the loop below splits at the first equals sign.
    const auto run = runWords({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                              "stream=codec_name,profile,pix_fmt,width,height,r_frame_rate,nb_read_frames", "-of",
                              "default=noprint_wrappers=1", mp4.string()});
    EXPECT_EQ(run.status, 0) << mp4;
    Probe p;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        const auto key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "codec_name") p.codec = value;
        if (key == "profile") p.profile = value;
        if (key == "pix_fmt") p.pixelFormat = value;
        if (key == "r_frame_rate") p.rate = value;
        if (key == "width") p.width = std::stoi(value);
        if (key == "height") p.height = std::stoi(value);
        if (key == "nb_read_frames") p.frames = std::stoi(value);
    }
    return p;
}

/// True when the file's "moov" box comes before its "mdat" box (ready to stream).
bool moovBeforeMdat(const fs::path& mp4) {
    // A plain byte search for the first occurrence of each name, without parsing the boxes. A file
    // that lacks either one counts as false.
    const auto bytes = test::readBytes(mp4);
    const auto moov = bytes.find("moov"), mdat = bytes.find("mdat");
    return moov != std::string::npos && mdat != std::string::npos && moov < mdat;
}

class Mp4FromFrames : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(fx.ok() && work.ok()); }

    DcmFileFormat load(const fs::path& path) {
        auto loaded = loadFile(Path(path));
        EXPECT_TRUE(loaded.hasValue()) << path;
        // The failure above is non-fatal, so an empty file object is returned instead of
        // dereferencing a result that holds no value.
        return loaded.hasValue() ? DcmFileFormat(**loaded) : DcmFileFormat();
    }

    Fixtures fx;
    quarn::test::TempFolder work;
};

TEST_F(Mp4FromFrames, EveryFrameCodecGivesAStreamableBaselineH264) {
    const auto raw = fx.make("cine.dcm", "modality=US frames=6 rows=64 cols=80 ft=40");
    const auto raw16 = fx.make("cine16.dcm", "modality=XA frames=4 rows=64 cols=64 bits=16 stored=12 ft=40");
    const auto s = raw.string();
    struct Case {
        const char* name;
        fs::path file;
        int frames, width, height;
    };
    // Frame Time 40 in every source gives the 25/1 rate expected below. The compressed variants
    // are made from the same 8-bit cine, so they must give its size and frame count. The 47 x 33
    // frames come out as 48 x 34 because of the padding.
    const Case cases[] = {
        {"uncompressed", raw, 6, 80, 64},
        {"uncompressed 16 bits", raw16, 4, 64, 64},
        {"JPEG baseline", fx.tool({"dcmcjpeg", "+eb", s, (fx / "b.dcm").string()}), 6, 80, 64},
        {"JPEG lossless first order", fx.tool({"dcmcjpeg", "+e1", s, (fx / "sv1.dcm").string()}), 6, 80, 64},
        {"JPEG-LS", fx.tool({"dcmcjpls", "+el", s, (fx / "ls.dcm").string()}), 6, 80, 64},
        {"JPEG 2000", fx.tool({"gdcmconv", "--j2k", s, (fx / "j2k.dcm").string()}), 6, 80, 64},
        {"odd size", fx.make("odd.dcm", "modality=US frames=5 rows=33 cols=47 spp=3 ft=40"), 5, 48, 34},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = load(c.file);
        const Path mp4 = createMp4FromPixelData(*file.getDataset(), Path(work.path()));
        EXPECT_EQ(mp4.parent(), Path(work.path()));
        EXPECT_THAT(mp4.toGenericUtf8().std(), ::testing::EndsWith(".output.mp4"));
        const auto p = probe(mp4.fsPath());
        EXPECT_EQ(p.codec, "h264");
        EXPECT_EQ(p.profile, "Constrained Baseline");
        EXPECT_EQ(p.pixelFormat, "yuv420p");
        EXPECT_EQ(p.rate, "25/1");
        EXPECT_EQ(p.frames, c.frames);
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
        EXPECT_TRUE(moovBeforeMdat(mp4.fsPath()));
    }
}

TEST_F(Mp4FromFrames, TheCallersDatasetIsLeftAsItWas) {
    auto file = load(fx.make("cine.dcm", "modality=US frames=3 rows=32 cols=32"));
    DcmDataset& d = *file.getDataset();
    // Compressing the pixel data in place would change the current transfer syntax, so comparing
    // it before and after shows whether the caller's own object was re-encoded.
    const E_TransferSyntax before = d.getCurrentXfer();
    static_cast<void>(createMp4FromPixelData(d, Path(work.path())));
    EXPECT_EQ(d.getCurrentXfer(), before);
    EXPECT_FALSE(d.getCurrentXfer() == EXS_JPEGProcess1);
}

TEST_F(Mp4FromFrames, AProgramThatFailsIsProcessWait) {
    // Random pixels compress badly, and 40 x 128 x 128 is 655360 bytes before any compression. A
    // small input could fit into the pipe's buffer before the script exits, and the closed pipe
    // would never be met.
    auto file = load(fx.make("cine.dcm", "modality=US frames=40 rows=128 cols=128 noise=1"));
    const auto overridden = internal::overrideExternalToolFolders({Path(fx.path())});
    struct Case {
        const char* name;
        const char* script;
    };
    // The second reads nothing and leaves: the frames then meet a closed pipe, and
    // the exit status, not the broken pipe, is what the caller learns.
    for (const Case c : {Case{"after reading every frame", "cat > /dev/null; exit 1"},
                         Case{"without reading its input", "exit 1"}}) {
        SCOPED_TRACE(c.name);
        std::ofstream(fx / "ffmpeg") << "#!/bin/sh\n" << c.script << "\n";
        fs::permissions(fx / "ffmpeg", fs::perms::owner_all);
        try {
            static_cast<void>(createMp4FromPixelData(*file.getDataset(), Path(work.path())));
            ADD_FAILURE() << "no error";
        } catch (const quarn::Error& e) {
            EXPECT_THAT(e, HasError(Code::ProcessWait, "Process returned non zero exit code of 1"));
        }
    }
}

TEST_F(Mp4FromFrames, AMissingProgramFailsToStart) {
    auto file = load(fx.make("cine.dcm", "modality=US frames=2 rows=16 cols=16"));
    // The working folder holds no ffmpeg, so the search falls back to a path that does not exist.
    const auto overridden = internal::overrideExternalToolFolders({Path(work.path())});
    try {
        static_cast<void>(createMp4FromPixelData(*file.getDataset(), Path(work.path())));
        ADD_FAILURE() << "no error";
    } catch (const quarn::Error& e) {
        EXPECT_THAT(e, HasError(std::errc::no_such_file_or_directory, "Failed to start process"));
    }
}

TEST_F(Mp4FromFrames, GdcmconvOutputLoadsAsJpegLossless) {
    const auto raw = fx.make("ct.dcm", "modality=CT bits=16 stored=12");
    const auto j2k = fx.tool({"gdcmconv", "--j2k", raw.string(), (fx / "j2k.dcm").string()});
    const Path converted = convertJPEG2000(Path(j2k), Path(work.path()));
    auto file = load(converted.fsPath());
    // The identifier stands for JPEG Lossless with first-order prediction. The original syntax is
    // the one the file was read with, so this shows what gdcmconv wrote.
    EXPECT_STREQ(DcmXfer(file.getDataset()->getOriginalXfer()).getXferID(), "1.2.840.10008.1.2.4.70");
}

} // namespace
} // namespace quarncom
