// Where a downlink routing lands: the routing paths the cloud may send (its own
// platform's separators, hostile ones), and the placement below the downlink
// folder, which never follows a link planted inside it and never replaces a file.
#include "edgeLib/service/dicom/downlinkTarget.h"
#include "edgeLib/test/routing/RoutingFixture.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/TempFolder.h"
#include "quarnLib/test/support/fileContents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using edge::service::dcm::DownlinkTarget;
using edge::service::dcm::downlinkTarget;
using edge::service::dcm::placeDownlinkFile;
using edge::test::entries;
using quarn::test::HasError;
using ::testing::ElementsAreArray;
namespace fs = std::filesystem;

// One row of the path table. itemPath is the text as the cloud would send it, and relative is the
// expected path in generic form, so with forward slashes whichever separator came in.
struct PathCase {
    const char* itemPath;
    std::optional<std::string> relative; // empty: refused
};

class RoutingPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(RoutingPathTest, ConfinedOrRefused) {
    const PathCase& c = GetParam();
    // The extension passed here replaces the last one of the name and is added where there is
    // none: "name.tar.gz" becomes "name.tar.dcm". A name such as ".hidden" is taken as extension
    // from its first dot, which leaves ".dcm", and "..." keeps its stem ".." and becomes "...dcm".
    auto target = downlinkTarget(c.itemPath, ".dcm");
    if (!c.relative) {
        EXPECT_THAT(target, HasError(quarn::error::Code::InvalidParam)) << c.itemPath;
        return;
    }
    // Must be an ASSERT, since the next line reads the value. The error in the message is
    // evaluated on failure only, when there is one.
    ASSERT_TRUE(target.hasValue()) << c.itemPath << ": " << target.error().what();
    EXPECT_EQ(target->relative().toGenericUtf8(), *c.relative) << c.itemPath;
}

// Accepted paths may mix both separators, and empty or "." folders drop out. A ".." is refused
// even where the result would stay inside, as in "a/../b". So are absolute paths, drive letters
// with or without a separator, paths that end without a file name, and control characters
// including 0x7f.
INSTANTIATE_TEST_SUITE_P(
    Paths, RoutingPathTest,
    ::testing::Values(PathCase{"a/b/name", "a/b/name.dcm"}, PathCase{"name", "name.dcm"},
                      PathCase{"a/b/name.jpg", "a/b/name.dcm"}, PathCase{"a\\b\\name", "a/b/name.dcm"},
                      PathCase{"a\\b/c.d\\name.tar.gz", "a/b/c.d/name.tar.dcm"}, PathCase{"a//./b/name", "a/b/name.dcm"},
                      PathCase{".hidden", ".dcm"}, PathCase{"...", "...dcm"},
                      PathCase{"", std::nullopt}, PathCase{"../x", std::nullopt}, PathCase{"/etc/x", std::nullopt},
                      PathCase{"\\\\server\\share\\x", std::nullopt}, PathCase{"a\\..\\..\\x", std::nullopt},
                      PathCase{"a/../b", std::nullopt}, PathCase{"a/..", std::nullopt}, PathCase{"C:\\x", std::nullopt},
                      PathCase{"c:x", std::nullopt}, PathCase{"a/", std::nullopt}, PathCase{".", std::nullopt},
                      PathCase{"a/\x01x", std::nullopt}, PathCase{"a\nb", std::nullopt}, PathCase{"a\x7f", std::nullopt}));

class PlaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.ok());
        fs::create_directories(downlink());
        fs::create_directories(outside());
    }
    fs::path downlink() const { return tmp_.path() / "downlink"; }
    fs::path outside() const { return tmp_.path() / "outside"; }
    /// A new source file holding `content`.
    fs::path source(const std::string& content) {
        // The counter gives src1, src2 and so on, so a second source never overwrites the first.
        // The stream is a temporary that closes at the end of its statement, so the content is on
        // file before the path is returned.
        const fs::path file = tmp_.path() / ("src" + std::to_string(++sources_));
        std::ofstream(file) << content;
        return file;
    }
    static DownlinkTarget target(const char* itemPath) { return downlinkTarget(itemPath, ".dcm").value(); }
    quarn::test::TempFolder tmp_;
    int sources_ = 0;
};

TEST_F(PlaceTest, CreatesFoldersAndNeverReplaces) {
    auto first = placeDownlinkFile(quarn::file::Path(source("one")), quarn::file::Path(downlink()), target("a/b/name"));
    ASSERT_TRUE(first.hasValue()) << first.error().what();
    EXPECT_EQ(first->fsPath(), downlink() / "a/b/name.dcm");
    // Same target again: the number goes before the extension, giving name_1.dcm, and both
    // contents are read back to show neither was touched.
    auto second = placeDownlinkFile(quarn::file::Path(source("two")), quarn::file::Path(downlink()), target("a/b/name"));
    ASSERT_TRUE(second.hasValue()) << second.error().what();
    EXPECT_EQ(second->fsPath(), downlink() / "a/b/name_1.dcm");
    EXPECT_EQ(quarn::test::readFile(downlink() / "a/b/name.dcm"), "one");
    EXPECT_EQ(quarn::test::readFile(downlink() / "a/b/name_1.dcm"), "two");
    struct stat info {};
    ASSERT_EQ(::stat((downlink() / "a/b/name.dcm").c_str(), &info), 0);
    // The mask keeps the set-id and sticky bits in the comparison. A source written under the
    // common umask 022 has mode 0644, so 0640 does not come from simply moving it.
    EXPECT_EQ(info.st_mode & 07777, 0640U);
    // The listing also proves that the sources were moved and not copied: src1 and src2 are
    // absent. The comparison depends on order.
    EXPECT_THAT(entries(tmp_.path()), ElementsAreArray({"downlink", "downlink/a", "downlink/a/b", "downlink/a/b/name.dcm",
                                                        "downlink/a/b/name_1.dcm", "outside"}));
}

TEST_F(PlaceTest, PlantedLinksLeadNowhere) {
    // A link to a folder outside, as a folder of the path and as the file's name.
    fs::create_directory_symlink(outside(), downlink() / "a");
    // The link dangles, as victim.dcm does not exist. An existence check that follows links would
    // call the name free, and a write through it would create the file outside.
    fs::create_symlink(outside() / "victim.dcm", downlink() / "name.dcm");
    const fs::path src = source("payload");
    // "a/name" is harmless as text and passes downlinkTarget, so the refusal has to come from the
    // placement, which sees that the folder is a link.
    auto viaFolder = placeDownlinkFile(quarn::file::Path(src), quarn::file::Path(downlink()), target("a/name"));
    EXPECT_FALSE(viaFolder.hasValue());
    EXPECT_TRUE(fs::exists(src)) << "a failed placement keeps the file";
    // Uses the same source again, which works only because the failed call left it in place. A
    // link at the file's own name counts as a taken name, so the next number is used.
    auto overLink = placeDownlinkFile(quarn::file::Path(src), quarn::file::Path(downlink()), target("name"));
    ASSERT_TRUE(overLink.hasValue()) << overLink.error().what();
    EXPECT_EQ(overLink->fsPath(), downlink() / "name_1.dcm");
    EXPECT_TRUE(fs::is_symlink(downlink() / "name.dcm"));
    EXPECT_TRUE(fs::is_empty(outside()));
}

TEST_F(PlaceTest, CrossesFileSystems) {
    // /dev/shm is another file system than the test's temporary folder on most machines.
    quarn::test::TempFolder shm("/dev/shm");
    if (!shm.ok()) GTEST_SKIP() << "no /dev/shm";
    const fs::path src = shm.path() / "download";
    std::ofstream(src) << "across";
    // A rename cannot cross file systems, so the content has to be copied and the source removed
    // afterwards. The checks below cover both halves, and the listing would show a leftover
    // partial file.
    auto placed = placeDownlinkFile(quarn::file::Path(src), quarn::file::Path(downlink()), target("x/name"));
    ASSERT_TRUE(placed.hasValue()) << placed.error().what();
    EXPECT_EQ(quarn::test::readFile(downlink() / "x/name.dcm"), "across");
    EXPECT_FALSE(fs::exists(src));
    EXPECT_THAT(entries(downlink()), ElementsAreArray({"x", "x/name.dcm"})) << "no temporary copy is left";
}

} // namespace
