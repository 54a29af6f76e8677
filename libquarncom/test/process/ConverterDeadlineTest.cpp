// The deadline of the external converters: a program that hangs is stopped
// (SIGTERM, then SIGKILL) and the processing call fails with Timeout.

#include "libquarncom/dcmtk/load.h"
#include "libquarncom/dicom/Request.h"
#include "libquarncom/dicom/converter.h"
#include "libquarncom/dicom/externalTool.h"
#include "libquarncom/dicom/process.h"
#include "libquarncom/test/process/Fixtures.h"

#include "quarnLib/error/Error.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/TempFolder.h"

#include <dcmtk/dcmdata/dcfilefo.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace quarncom {
namespace {

using namespace std::chrono_literals;
using quarn::error::Code;
using quarn::file::Path;
using quarn::test::HasError;
using test::Fixtures;

namespace fs = std::filesystem;

// The limit is the base plus 100 ms per frame plus 1 s per MiB started, capped at 24 hours. For
// 100 frames of 1 MiB that gives 60 s + 10 s + 100 s = 170 s. The last row would come to 1,100,060
// s and is cut to 86,400 s.
TEST(ConverterTimeLimit, BaseAndAShareForFramesAndPixelBytes) {
    struct Case {
        const char* name;
        std::uint64_t frames;
        std::uint64_t bytes;
        std::chrono::milliseconds expected;
    };
    constexpr std::uint64_t mib = 1 << 20;
    const Case cases[] = {
        {"one frame, no pixel attributes", 1, 0, 60'100ms},
        {"a 512 x 512 16-bit frame: one MiB started", 1, 512 * 512 * 2, 61'100ms},
        {"a byte over one MiB counts as two", 1, mib + 1, 62'100ms},
        {"100 frames of 1 MiB", 100, 100 * mib, 170'000ms},
        {"bounded at 24 hours", 1'000'000, 1'000'000 * mib, std::chrono::hours(24)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(internal::converterTimeLimit(quarn::time::Duration(60s), c.frames, c.bytes).chrono(),
                  std::chrono::nanoseconds(c.expected))
            << c.name;
    }
}

// The overload that takes a dataset must work out both numbers itself. Here 12,288 bytes count as
// one started MiB, so the limit is 10 s + 0.3 s + 1 s = 11.3 s.
TEST(ConverterTimeLimit, TakesFramesAndSizeFromTheDataset) {
    Fixtures fx;
    ASSERT_TRUE(fx.ok());
    auto loaded = loadFile(Path(fx.make("xa.dcm", "modality=XA frames=3 rows=64 cols=32 bits=16 stored=12")));
    ASSERT_TRUE(loaded.hasValue());
    // 3 x 64 x 32 x 2 bytes: one MiB started; 3 frames.
    EXPECT_EQ(internal::converterTimeLimit(*(*loaded)->getDataset(), quarn::time::Duration(10s)).chrono(),
              std::chrono::nanoseconds(10s + 300ms + 1s));
}

/// Processing with the converters looked up in a folder of stand-ins.
class HungConverter : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(fx.ok() && tools.ok() && work.ok()); }

    /// Writes the stand-in `name`, which records its process id beside itself.
    void standIn(const std::string& name, const std::string& body) {
        // The file bears the name of the real program, because converters are looked up by name in
        // the folder.
        const fs::path path = tools / name;
        // $$ is the shell's own process id. A body that uses exec keeps that id, so the recorded
        // process is the one that hangs.
        std::ofstream(path) << "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
    }

    // Returns 0 when the file is missing or holds no number.
    pid_t recordedPid() const {
        pid_t pid = 0;
        std::ifstream(tools / "pid") >> pid;
        return pid;
    }

    processing::Request request(const fs::path& input) const {
        fs::create_directories(work / "tmp");
        processing::Request r;
        r.inputPath = Path(input);
        r.mode = ProcessingMode::optimize;
        r.outputPath = Path(work / "out.dcm");
        r.tempDir = Path(work / "tmp");
        // A short base keeps the hanging cases quick; a test that runs real programs has to raise
        // it.
        r.converterTimeBase = quarn::time::Duration(1s);
        return r;
    }

    Fixtures fx;
    quarn::test::TempFolder tools;
    quarn::test::TempFolder work;
};

TEST_F(HungConverter, IsStoppedAtItsDeadlineAndTheCycleFails) {
    const fs::path ct = fx.make("ct.dcm", "modality=CT rows=64 cols=64 bits=16 stored=12");
    const fs::path j2k = fx.tool({"gdcmconv", "--j2k", ct.string(), (fx / "ct_j2k.dcm").string()});
    // Even at one byte per pixel, 40 frames of 128 x 128 make 655,360 bytes, well over the 64 KiB
    // a Linux pipe holds by default, so the writer is sure to block.
    const fs::path cine = fx.make("xa.dcm", "modality=XA frames=40 rows=128 cols=128 noise=1");
    struct Case {
        const char* name;
        const char* program;
        const char* body;
        fs::path input;
    };
    const Case cases[] = {
        // Ignores SIGTERM (as does the sleep it starts): SIGKILL ends it.
        {"gdcmconv that ignores SIGTERM", "gdcmconv", "trap '' TERM\nwhile :; do sleep 1; done", j2k},
        // Never reads: the frames fill the pipe and the feeding waits.
        {"ffmpeg that reads none of its frames", "ffmpeg", "exec sleep 600", cine},
    };
    const auto folders = internal::overrideExternalToolFolders({Path(tools.path())});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(tools / "pid");
        standIn(c.program, c.body);
        // The limits come to about 2 s for the CT and 6 s or a little more for the cine. The bound
        // of 60 s below leaves room for the grace period and a slow machine, yet stays far under
        // the 600 s sleep.
        const auto before = std::chrono::steady_clock::now();
        try {
            static_cast<void>(process(request(c.input)));
            ADD_FAILURE() << "processing did not fail";
        } catch (const quarn::Error& e) {
            EXPECT_THAT(e, HasError(Code::Timeout, "Process did not end before its deadline and was stopped"));
        }
        // The deadline is a few seconds here, the grace before SIGKILL 5 s.
        EXPECT_LT(std::chrono::steady_clock::now() - before, 60s);
        const pid_t pid = recordedPid();
        // This has to stop the test: kill with process id 0 would address the test's own process
        // group and succeed.
        ASSERT_GT(pid, 0) << "the stand-in did not start";
        // Signal 0 only asks whether the process exists. A killed child that was not yet waited
        // for still counts as existing, so ESRCH shows that it was reaped as well. errno is read
        // straight after, before another call can change it.
        EXPECT_EQ(::kill(pid, 0), -1);
        EXPECT_EQ(errno, ESRCH) << "the stand-in still exists";
        // The output is not removed between the cases, so a file left by either one fails here.
        EXPECT_FALSE(fs::exists(work / "out.dcm"));
    }
}

TEST_F(HungConverter, TheRealProgramsFinishWellWithinTheirDeadline) {
    const fs::path ct = fx.make("ct.dcm", "modality=CT rows=64 cols=64 bits=16 stored=12");
    const fs::path j2k = fx.tool({"gdcmconv", "--j2k", ct.string(), (fx / "ct_j2k.dcm").string()});
    const fs::path cine = fx.make("us.dcm", "modality=US frames=10 rows=64 cols=64 ft=40");
    for (const auto& input : {j2k, cine}) {
        SCOPED_TRACE(input.filename().string());
        // Removes the copy written for the previous input, so that the load below can only find
        // this one's.
        fs::remove(work / "out.dcm");
        auto r = request(input);
        // With this base the limits are about 31 s for the CT and 32 s for the ten frames.
        r.converterTimeBase = quarn::time::Duration(30s);
        EXPECT_TRUE(process(r));
        EXPECT_TRUE(loadFile(Path(work / "out.dcm")).hasValue());
    }
}

} // namespace
} // namespace quarncom
