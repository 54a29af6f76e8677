// Files whose end cuts a value short: they load only through the toolkit's
// tolerance of parsing errors, are never rewritten, and never make a load or
// processing ask for more memory than the file holds.

#include "libquarncom/dcmtk/cutShort.h"
#include "libquarncom/dcmtk/load.h"
#include "libquarncom/dicom/Request.h"
#include "libquarncom/dicom/process.h"
#include "libquarncom/test/process/Fixtures.h"

#include "quarnLib/log/Options.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/test/support/TempFolder.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CUT_SHORT_TEST_SANITIZER 1
// The sanitizer runtime's allocation hooks (GCC ships the runtime, not its header).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                        void (*)(const volatile void*));
#endif

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quarncom {
namespace {

using quarn::file::Path;
using test::readBytes;

namespace fs = std::filesystem;

// ---- Byte builders (little endian) ----

std::string u16le(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string u32le(std::uint32_t v) { return u16le(static_cast<std::uint16_t>(v & 0xFFFF)) + u16le(static_cast<std::uint16_t>(v >> 16)); }
std::string tag(std::uint16_t g, std::uint16_t e) { return u16le(g) + u16le(e); }

/// An element of explicit VR with a 2-byte length; the value padded to even length.
std::string shortEl(std::uint16_t g, std::uint16_t e, const char* vr, std::string value) {
    if (value.size() % 2) value += (std::string(vr) == "UI" ? '\0' : ' ');
    return tag(g, e) + vr + u16le(static_cast<std::uint16_t>(value.size())) + value;
}

/// The header of an explicit VR element with a 4-byte length, `length` as given.
std::string longHeader(std::uint16_t g, std::uint16_t e, const char* vr, std::uint32_t length) {
    return tag(g, e) + vr + std::string(2, '\0') + u32le(length);
}

/// An implicit VR element.
std::string implicitEl(std::uint16_t g, std::uint16_t e, std::string value) {
    if (value.size() % 2) value += ' ';
    return tag(g, e) + u32le(static_cast<std::uint32_t>(value.size())) + value;
}

constexpr const char* ctClass = "1.2.840.10008.5.1.4.1.1.2";
constexpr const char* explicitLittle = "1.2.840.10008.1.2.1";

/// Preamble, "DICM" and a meta header in explicit VR little endian.
std::string metaHeader(const std::string& uid) {
    const std::string elements = longHeader(0x0002, 0x0001, "OB", 2) + std::string("\0\1", 2) +
                           shortEl(0x0002, 0x0002, "UI", ctClass) + shortEl(0x0002, 0x0003, "UI", uid) +
                           shortEl(0x0002, 0x0010, "UI", explicitLittle);
    return std::string(128, '\0') + "DICM" + tag(0x0002, 0x0000) + "UL" + u16le(4) +
           u32le(static_cast<std::uint32_t>(elements.size())) + elements;
}

/// The first elements of a CT dataset (no pixel data).
std::string ctElements(const std::string& uid) {
    return shortEl(0x0008, 0x0016, "UI", ctClass) + shortEl(0x0008, 0x0018, "UI", uid) +
           shortEl(0x0008, 0x0060, "CS", "CT");
}

/// The image attributes and pixel data of a 16 x 16 MONOCHROME2 image of 8 bits.
std::string image16x16() {
    const auto us = [](std::uint16_t e, std::uint16_t v) { return tag(0x0028, e) + "US" + u16le(2) + u16le(v); };
    std::string pixels(256, '\0');
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>(i);
    return us(0x0002, 1) + shortEl(0x0028, 0x0004, "CS", "MONOCHROME2") + us(0x0010, 16) + us(0x0011, 16) +
           us(0x0100, 8) + us(0x0101, 8) + us(0x0102, 7) + us(0x0103, 0) + longHeader(0x7FE0, 0x0010, "OW", 256) +
           pixels;
}

/// A Study Description of the size that brings `before` + it + `after` to `total` bytes.
std::string padTo(std::size_t total, const std::string& before, const std::string& after) {
    const std::size_t value = total - before.size() - after.size() - 8;
    return shortEl(0x0008, 0x1030, "LO", std::string(value, 'S'));
}

struct CutFile {
    const char* name;
    std::string bytes;
    const char* element;   // the element cut short, as the toolkit writes a tag
    std::uint64_t length;  // what it declares
    std::uint64_t available;
};

/// The files of the field reports, and a sequence that the end leaves open.
std::vector<CutFile> cutFiles() {
    const std::string uid = "1.2.826.0.1.3680043.10.543.1";
    std::vector<CutFile> files;
    {
        // An 808-byte CT of 16 x 16 pixels whose last element, written out of tag
        // order (as the toolkit accepts), declares 60000 bytes; 4 follow.
        // Rewritten, it carried 60000 bytes of memory that were never in the
        // file. (The field report's was a private creator, which is now refused
        // before the load: privateCreatorCutShort.)
        const std::string head = metaHeader(uid) + ctElements(uid);
        const std::string tail = image16x16() + tag(0x0010, 0x0020) + "LO" + u16le(60000) + "ACME";
        files.push_back({"a Patient ID of 60000 bytes with 4 behind it", head + padTo(808, head, tail) + tail,
                         "(0010,0020)", 60000, 4});
    }
    {
        const std::string head = metaHeader(uid) + ctElements(uid) + shortEl(0x0009, 0x0010, "LO", "ACME");
        files.push_back({"a private value that declares 0xFFFFFFF0 bytes",
                         head + longHeader(0x0009, 0x1010, "OB", 0xFFFFFFF0u) + "DATA", "(0009,1010)",
                         0xFFFFFFF0u, 4});
    }
    {
        // 550 bytes, no preamble and no meta header: implicit VR little endian.
        const std::string head = implicitEl(0x0008, 0x0016, ctClass) + implicitEl(0x0008, 0x0018, uid) +
                                 implicitEl(0x0008, 0x0060, "CT");
        const std::string tail = tag(0x0010, 0x0010) + u32le(0xFFFFFFF0u) + "NAME";
        const std::string pad = implicitEl(0x0008, 0x1030, std::string(550 - head.size() - tail.size() - 8, 'S'));
        files.push_back({"a file without a meta header whose name declares 0xFFFFFFF0 bytes", head + pad + tail,
                         "(0010,0010)", 0xFFFFFFF0u, 4});
    }
    {
        // Referenced Study Sequence, undefined length, cut inside its first item.
        const std::string head = metaHeader(uid) + ctElements(uid);
        files.push_back({"a sequence the end of the file leaves open",
                         head + longHeader(0x0008, 0x1110, "SQ", 0xFFFFFFFFu) + tag(0xFFFE, 0xE000) +
                             u32le(0xFFFFFFFFu) + shortEl(0x0008, 0x1150, "UI", ctClass),
                         "(0008,1110)", 0xFFFFFFFFu, 8 + 34});
    }
    return files;
}

/// The field report's file: the 808-byte CT whose private creator (0009,0010),
/// written last, declares 60000 bytes; 4 follow.
std::string privateCreatorCutShort() {
    const std::string uid = "1.2.826.0.1.3680043.10.543.1";
    const std::string head = metaHeader(uid) + ctElements(uid);
    const std::string tail = image16x16() + tag(0x0009, 0x0010) + "LO" + u16le(60000) + "ACME";
    return head + padTo(808, head, tail) + tail;
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

processing::Request requestFor(const fs::path& input, const fs::path& work) {
    fs::remove_all(work / "tmp");
    fs::create_directories(work / "tmp");
    processing::Request request;
    request.inputPath = Path(input);
    request.mode = ProcessingMode::optimize;
    request.outputPath = Path(work / "out.dcm");
    request.tempDir = Path(work / "tmp");
    return request;
}

class CutShort : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(work.ok()); }
    quarn::test::TempFolder work;
};

TEST_F(CutShort, TheFileIsKeptExactlyAsReceivedWithAWarning) {
    for (const auto& c : cutFiles()) {
        SCOPED_TRACE(c.name);
        const fs::path input = work / "in.dcm";
        writeFile(input, c.bytes);

        quarn::test::ScopedCapture capture;
        quarn::log::options().level = quarn::log::Level::Warn;
        EXPECT_FALSE(process(requestFor(input, work.path()))) << "a value cut short must not be rewritten";
        EXPECT_FALSE(fs::exists(work / "out.dcm"));
        EXPECT_EQ(readBytes(input), c.bytes) << "the received file is never changed";

        std::vector<std::string> elements;
        for (const auto& r : capture.records()) {
            if (r.message == quarn::string::StrView("Not processing: a value is cut short by the end of the file")) {
                EXPECT_EQ(r.level, quarn::log::Level::Warn);
                EXPECT_EQ(r.topic, quarn::log::Topic::DICOM);
                elements.push_back(r.fields.at("element").get<std::string>());
            }
        }
        EXPECT_THAT(elements, ::testing::ElementsAre(c.element));
    }
}

TEST_F(CutShort, TheLoadNamesTheValueAndLeavesItOut) {
    for (const auto& c : cutFiles()) {
        SCOPED_TRACE(c.name);
        const fs::path input = work / "in.dcm";
        writeFile(input, c.bytes);
        auto checked = loadFileChecked(Path(input));
        ASSERT_TRUE(checked.hasValue()) << checked.error().what();
        ASSERT_TRUE(checked->cutShort.has_value());
        EXPECT_EQ(checked->cutShort->element.toString(), c.element);
        EXPECT_EQ(checked->cutShort->length, c.length);
        EXPECT_EQ(checked->cutShort->available, c.available);

        auto loaded = loadFile(Path(input));
        ASSERT_TRUE(loaded.hasValue());
        DcmDataset& dataset = *(*loaded)->getDataset();
        EXPECT_FALSE(dataset.tagExists(checked->cutShort->topLevel)) << "nothing of it is left to read";
        EXPECT_TRUE(dataset.tagExists(DCM_SOPInstanceUID)) << "what the file holds whole is kept";
        EXPECT_TRUE(dataset.loadAllDataIntoMemory().good());

        auto uid = getSOPInstanceUID(Path(input));
        ASSERT_TRUE(uid.hasValue()) << uid.error().what();
        EXPECT_EQ(*uid, quarn::string::StrView("1.2.826.0.1.3680043.10.543.1"));
    }
}

// The toolkit's cache of private creators reads a creator at its declared
// length while it loads: one cut short is refused before the load, by every
// load and by processing.
TEST_F(CutShort, APrivateCreatorCutShortIsRefusedBeforeTheLoad) {
    const fs::path input = work / "in.dcm";
    writeFile(input, privateCreatorCutShort());
    const auto refused = [](const quarn::Error& e) {
        return e.is(quarn::error::Code::InvalidRequest) &&
               std::string(e.what()).find("Private creator runs past the end of the data") != std::string::npos;
    };
    auto checked = loadFileChecked(Path(input));
    ASSERT_FALSE(checked.hasValue());
    EXPECT_TRUE(refused(checked.error())) << checked.error().what();
    auto uid = getSOPInstanceUID(Path(input));
    ASSERT_FALSE(uid.hasValue());
    EXPECT_TRUE(refused(uid.error())) << uid.error().what();
    try {
        process(requestFor(input, work.path()));
        ADD_FAILURE() << "processed";
    } catch (const quarn::Error& e) {
        EXPECT_TRUE(refused(e)) << e.what();
    }
    EXPECT_FALSE(fs::exists(work / "out.dcm"));
}

TEST_F(CutShort, FilesThatHoldEveryValueHaveNoFinding) {
    test::Fixtures fx;
    ASSERT_TRUE(fx.ok());
    const std::string uid = "1.2.826.0.1.3680043.10.543.2";
    const std::string item = shortEl(0x0008, 0x1150, "UI", ctClass) + shortEl(0x0008, 0x1155, "UI", uid);
    const std::string undefinedSequence = longHeader(0x0008, 0x1110, "SQ", 0xFFFFFFFFu) + tag(0xFFFE, 0xE000) +
                                          u32le(0xFFFFFFFFu) + item + tag(0xFFFE, 0xE00D) + u32le(0) +
                                          tag(0xFFFE, 0xE0DD) + u32le(0);
    const std::string definedItem = tag(0xFFFE, 0xE000) + u32le(static_cast<std::uint32_t>(item.size())) + item;
    const std::string definedSequence =
        longHeader(0x0008, 0x1140, "SQ", static_cast<std::uint32_t>(definedItem.size())) + definedItem;
    writeFile(fx / "sequences.dcm", metaHeader(uid) + ctElements(uid) + undefinedSequence + definedSequence +
                                        shortEl(0x0010, 0x0010, "PN", "Whole^File"));

    const fs::path plain = fx.make("ct.dcm", "modality=CT rows=32 cols=32");
    const fs::path cine = fx.make("xa.dcm", "modality=XA rows=32 cols=32 frames=3");
    const std::vector<fs::path> files = {
        fx / "sequences.dcm", plain, cine,
        fx.tool({"dcmcjpeg", "+eb", cine.string(), (fx / "xa_jpeg.dcm").string()}),
        fx.tool({"dcmconv", "+ti", plain.string(), (fx / "ct_implicit.dcm").string()}),
        fx.tool({"dcmconv", "+tb", plain.string(), (fx / "ct_big.dcm").string()}),
        fx.tool({"dcmconv", "-F", "+ti", plain.string(), (fx / "ct_nometa.dcm").string()}),
    };
    for (const auto& f : files) {
        auto checked = loadFileChecked(Path(f));
        ASSERT_TRUE(checked.hasValue()) << f << ": " << checked.error().what();
        EXPECT_FALSE(checked->cutShort.has_value()) << f << ": " << checked->cutShort->describe();
    }
}

TEST_F(CutShort, TheUidReaderReadsNoValueLongerThanAUidCanBe) {
    const std::string uid = "1.2.826.0.1.3680043.10.543.3";
    const std::string longUid = "1.2." + std::string(300, '9');
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> expected; // none: the call fails
    };
    const Case cases[] = {
        {"a meta header UID of 304 bytes: the dataset's is taken", metaHeader(longUid) + ctElements(uid), uid},
        {"a dataset UID of 304 bytes without a meta header",
         implicitEl(0x0008, 0x0016, ctClass) + implicitEl(0x0008, 0x0018, longUid), std::nullopt},
        {"a meta header cut inside its UID: the dataset's is not there either", metaHeader(uid).substr(0, 210),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(work / "in.dcm", c.bytes);
        const auto found = getSOPInstanceUID(Path(work / "in.dcm"));
        if (c.expected) {
            ASSERT_TRUE(found.hasValue()) << found.error().what();
            EXPECT_EQ(found->std(), *c.expected);
        } else {
            EXPECT_FALSE(found.hasValue());
        }
    }
}

/// Runs `work` in a child process where one allocation over `bound` bytes ends
/// the child with status 86 (under a sanitizer its allocation hook sees it;
/// otherwise the address space is limited). Returns the child's exit status, or
/// -1 when it did not end within two minutes (it is then killed).
#ifdef CUT_SHORT_TEST_SANITIZER
std::size_t allocationBound = 0;
void refuseLargeAllocation(const volatile void*, std::size_t size) {
    if (size > allocationBound) ::_exit(86);
}
void noFreeHook(const volatile void*) {}
#endif

template <class F>
int runBounded(std::size_t bound, F&& work) {
    const pid_t pid = ::fork();
    if (pid == 0) {
#ifdef CUT_SHORT_TEST_SANITIZER
        allocationBound = bound;
        __sanitizer_install_malloc_and_free_hooks(refuseLargeAllocation, noFreeHook);
#else
        std::size_t pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + bound;
        const rlimit rl{limit, limit};
        ::setrlimit(RLIMIT_AS, &rl);
#endif
        int status = 0;
        try {
            status = work();
        } catch (...) {
            status = 87;
        }
        ::_exit(status);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST_F(CutShort, NoAllocationGoesBeyondWhatTheFileHolds) {
    constexpr std::size_t bound = 64u << 20;
    for (const auto& c : cutFiles()) {
        SCOPED_TRACE(c.name);
        const fs::path input = work / "in.dcm";
        writeFile(input, c.bytes);
        const auto request = requestFor(input, work.path());
        const int status = runBounded(bound, [&]() -> int {
            auto loaded = loadFile(Path(input));
            if (!loaded.hasValue()) return 2;
            if ((*loaded)->loadAllDataIntoMemory().bad()) return 3;
            if (!getSOPInstanceUID(Path(input)).hasValue()) return 4;
            return process(request) ? 5 : 0;
        });
        EXPECT_EQ(status, 0) << "86: an allocation over 64 MiB; 87: an exception; 5: the file was rewritten";
    }
}

} // namespace
} // namespace quarncom
