// The loads read one open file: the nesting check, the load and the values the
// load leaves in the file all come from the file that was opened, whatever
// another writer does to its name meanwhile or afterwards.

#include "libquarncom/dcmtk/load.h"
#include "libquarncom/dcmtk/nesting.h"
#include "libquarncom/dicom/Dicom.h"
#include "libquarncom/dicom/writeDICOM.h"
#include "libquarncom/test/support/nested.h"
#include "quarnLib/io/Fd.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/TempFolder.h"
#include "quarnLib/test/support/fileContents.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using quarn::test::IsOk;
using quarncom::test::Nesting;

constexpr const char* kCheckedUid = "1.2.826.0.1.3680043.9.7433.99.2";
constexpr const char* kDeepUid = "1.2.826.0.1.3680043.9.7433.99.3";

/// An instance whose data set holds `elements` short private values after its
/// UIDs (walking their headers takes the check a while) and, with `value`, one
/// OB value of that content at the end.
std::string instance(const char* uid, std::size_t elements, const std::string& value = {}) {
    using namespace quarncom::test::internal;
    const Nesting n{.sopInstance = uid};
    std::string set = element(0x0008, 0x0016, "UI", n.sopClass, false, false) +
                      element(0x0008, 0x0018, "UI", n.sopInstance, false, false);
    for (std::size_t i = 0; i < elements; ++i) {
        const auto group = static_cast<std::uint16_t>(0x0009 + 2 * (i / 0xF000));
        set += element(group, static_cast<std::uint16_t>(0x0100 + i % 0xF000), "LO", "ab", false, false);
    }
    if (!value.empty()) {
        put16(set, 0x0011, false);
        put16(set, 0x0100, false);
        set += "OB";
        put16(set, 0, false);
        put32(set, static_cast<std::uint32_t>(value.size()), false);
        set += value;
    }
    return quarncom::test::metaHeader(n, quarncom::test::syntaxOf(quarncom::test::Encoding::ExplicitLittle)) + set;
}

/// Renames `replacement` over `name` as soon as something opens `name`, and
/// counts the opens of the replacement's file from then on, until stopped.
class RenameAtOpen {
public:
    RenameAtOpen(const fs::path& name, const fs::path& replacement)
        : inotify_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), stop_(::eventfd(0, EFD_CLOEXEC)) {
        original_ = ::inotify_add_watch(inotify_.get(), name.c_str(), IN_OPEN);
        replacement_ = ::inotify_add_watch(inotify_.get(), replacement.c_str(), IN_OPEN);
        ok_ = original_ >= 0 && replacement_ >= 0 && stop_.valid();
        thread_ = std::thread([this, name, replacement] { watch(name, replacement); });
    }

    /// Ends the watch; whether the rename happened and how often the
    /// replacement was opened after it.
    void stop() {
        const std::uint64_t one = 1;
        static_cast<void>(::write(stop_.get(), &one, sizeof one));
        thread_.join();
    }

    bool ok() const { return ok_; }
    bool renamed() const { return renamed_; }
    int replacementOpens() const { return replacementOpens_; }

private:
    void watch(const fs::path& name, const fs::path& replacement) {
        pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        for (bool stopping = false; !stopping;) {
            if (::poll(fds, 2, -1) < 0) continue;
            stopping = (fds[1].revents & POLLIN) != 0;
            alignas(inotify_event) char buffer[4096];
            for (ssize_t got; (got = ::read(inotify_.get(), buffer, sizeof buffer)) > 0;) {
                for (char* p = buffer; p < buffer + got;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(p);
                    if ((event->mask & IN_OPEN) != 0 && event->wd == original_ && !renamed_)
                        renamed_ = ::rename(replacement.c_str(), name.c_str()) == 0;
                    else if ((event->mask & IN_OPEN) != 0 && event->wd == replacement_ && renamed_)
                        ++replacementOpens_;
                    p += sizeof(inotify_event) + event->len;
                }
            }
        }
    }

    quarn::io::Fd inotify_;
    quarn::io::Fd stop_;
    int original_ = -1;
    int replacement_ = -1;
    bool ok_ = false;
    bool renamed_ = false;
    int replacementOpens_ = 0;
    std::thread thread_;
};

class OpenFileTest : public ::testing::Test {
protected:
    // As the gateway reads data sets (quarncom::init).
    void SetUp() override { dcmIgnoreParsingErrors.set(OFTrue); }
    void TearDown() override { dcmIgnoreParsingErrors.set(OFFalse); }

    fs::path path(const char* name) const { return folder_.path() / name; }

    quarn::test::TempFolder folder_;
};

/// A read of one file by path, to the SOP Instance UID of what it read.
struct Reader {
    const char* name;
    std::function<quarn::ErrorOr<quarn::string::Str>(const fs::path& file, const fs::path& folder)> read;
};

const Reader kReaders[] = {
    {"loadFile",
     [](const fs::path& file, const fs::path&) -> quarn::ErrorOr<quarn::string::Str> {
         auto loaded = quarncom::loadFile(quarn::file::Path(file));
         if (!loaded.hasValue()) return std::move(loaded).error();
         return quarncom::getSOPInstanceUID(**loaded);
     }},
    {"loadFileChecked",
     [](const fs::path& file, const fs::path&) -> quarn::ErrorOr<quarn::string::Str> {
         auto loaded = quarncom::loadFileChecked(quarn::file::Path(file));
         if (!loaded.hasValue()) return std::move(loaded).error();
         return quarncom::getSOPInstanceUID(*loaded->file);
     }},
    {"getSOPInstanceUID",
     [](const fs::path& file, const fs::path&) { return quarncom::getSOPInstanceUID(quarn::file::Path(file)); }},
    {"Dicom::load",
     [](const fs::path& file, const fs::path& folder) -> quarn::ErrorOr<quarn::string::Str> {
         quarncom::Dicom dicom;
         if (quarn::Error e = dicom.load(file.string())) return e;
         const fs::path copy = folder / "copy.dcm";
         if (quarn::Error e = dicom.write(copy.string())) return e;
         return quarncom::getSOPInstanceUID(quarn::file::Path(copy));
     }},
};

// A writer of the watched folder renames a data set nested 30,000 levels deep
// over the name the moment the reader opens the file. What the toolkit reads is
// the file that was checked: the one opened first. (Run in a child: a toolkit
// reading the deep file ends the process.)
TEST_F(OpenFileTest, ANameReplacedAfterTheOpenIsNeverRead) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Reader& reader : kReaders) {
        SCOPED_TRACE(reader.name);
        EXPECT_EXIT(
            {
                const auto leave = [&](int status, const std::string& why) {
                    std::fputs(why.c_str(), stderr);
                    std::error_code ec;
                    fs::remove_all(folder_.path(), ec);
                    std::_Exit(status);
                };
                quarn::test::writeFile(path("dropped.dcm"), instance(kCheckedUid, 60000));
                quarn::test::writeFile(path("deep"),
                                       quarncom::test::nestedFile({.levels = 30000, .sopInstance = kDeepUid}));
                RenameAtOpen writer(path("dropped.dcm"), path("deep"));
                if (!writer.ok()) leave(2, "no watch");
                auto uid = reader.read(path("dropped.dcm"), folder_.path());
                writer.stop();
                if (!writer.renamed()) leave(3, "the name was never replaced");
                if (!uid.hasValue()) leave(4, "read failed: " + std::string(uid.error().what()));
                if (*uid != kCheckedUid) leave(5, "read " + uid->std());
                if (writer.replacementOpens() != 0) leave(6, "the replacement was opened");
                leave(0, "");
            },
            testing::ExitedWithCode(0), "");
    }
}

// A value over 4096 bytes stays in the file until it is used: it is read from
// the file loaded, also once the name leads to another file or to none.
TEST_F(OpenFileTest, ValuesLeftInTheFileComeFromTheFileLoaded) {
    const std::string checked(10000, 'c');
    const fs::path name = path("instance.dcm");
    quarn::test::writeFile(name, instance(kCheckedUid, 0, checked));
    auto loaded = quarncom::loadFile(quarn::file::Path(name));
    ASSERT_THAT(loaded, IsOk());
    DcmFileFormat copied(**loaded);
    quarn::test::writeFile(path("other"), instance(kDeepUid, 0, std::string(10000, 'x')));
    fs::rename(path("other"), name);

    const auto value = [](DcmFileFormat& file) -> std::string {
        DcmElement* element = nullptr;
        if (file.getDataset()->findAndGetElement(DcmTagKey(0x0011, 0x0100), element).bad()) return "no element";
        if (element->valueLoaded()) return "loaded before use";
        Uint8* bytes = nullptr;
        if (element->getUint8Array(bytes).bad() || bytes == nullptr) return "unreadable";
        return std::string(reinterpret_cast<const char*>(bytes), element->getLength());
    };
    EXPECT_EQ(value(**loaded), checked);

    // A copy reads the same file, also after the name is gone; and written back
    // over that name, the instance holds the value loaded.
    fs::remove(name);
    DcmFileFormat written(copied);
    EXPECT_EQ(value(copied), checked);
    quarncom::internal::writeDICOM(written, EXS_LittleEndianExplicit, quarn::file::Path(folder_.path()),
                                   quarn::file::Path(name));
    EXPECT_NE(quarn::test::readFile(name).find(checked), std::string::npos);
}

} // namespace
