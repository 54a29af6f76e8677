// Crash-report settings and the report files.

#include "quarnLib/plat/crashReport.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/test/support/TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing::AllOf;
using testing::ContainsRegex;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// The crash-report settings belong to the process, not to the fixture, so TearDown switches them
// off and the next test starts without a dump folder. gtest builds a new fixture for each test, so
// each gets its own temporary folder.
class CrashReport : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    void TearDown() override { (void)quarn::plat::disableCrashReporting("ferrowd"); }

    static std::vector<std::string> names(const fs::path& folder) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().native());
        // A directory iterator gives no fixed order; sorting makes the lists comparable.
        std::sort(out.begin(), out.end());
        return out;
    }
    static void makeFile(const fs::path& path, int ageSeconds) {
        std::ofstream(path) << "old";
        // Sets the time back after the file is written, since writing would set it to now. An age
        // of 0 leaves a fresh file.
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(ageSeconds));
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    quarn::test::TempFolder dir_{{}, "crashreporttest"};
};

TEST_F(CrashReport, EnableMakesTheFolderAndLogsTheSetting) {
    const quarn::test::ScopedCapture capture;
    quarn::log::setLevel(quarn::log::Level::Info);
    // Neither "data" nor "CrashDumps" exists yet, so both levels have to be made.
    const fs::path folder = dir_ / "data" / "CrashDumps";
    ASSERT_FALSE(quarn::plat::enableCrashReporting("ferrowd", folder.native()).failed());
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(quarn::plat::internal::dumpFolder().fsPath(), folder);

    std::vector<std::string> messages;
    for (const auto& r : capture.records()) messages.push_back(r.message);
    // ElementsAre wants exactly these four messages in this order, so one more log line at this
    // point fails the test.
    EXPECT_THAT(messages, ElementsAre("Successfully configured mini dumps for ferrowd", "DumpPath: " + folder.native(),
                                      "DumpCount: 10", "DumpType: 1"));

    // Enabling again with the same folder is no error.
    EXPECT_FALSE(quarn::plat::enableCrashReporting("ferrowd", folder.native()).failed());
}

TEST_F(CrashReport, EnableRefusesAFileWhereTheFolderShouldBe) {
    makeFile(dir_ / "CrashDumps", 0);
    EXPECT_TRUE(quarn::plat::enableCrashReporting("ferrowd", (dir_ / "CrashDumps").native()).failed());
    // The failed call must not leave the unusable path behind as the active folder.
    EXPECT_TRUE(quarn::plat::internal::dumpFolder().empty());
}

TEST_F(CrashReport, ReportIsPrivateAndHoldsTheMessageAndThreads) {
    ASSERT_FALSE(quarn::plat::enableCrashReporting("ferrowd", dir_.path().native()).failed());
    const auto path = quarn::plat::internal::crashReportPath();
    EXPECT_THAT(path.fsPath().filename().native(), testing::MatchesRegex("ferrowd-[0-9a-f]{8}\\.crash"));
    const mode_t oldMask = ::umask(0); // the mode must not depend on the process's mask
    const quarn::Error e = quarn::plat::writeCrashReport("1234 invariant broken\nframe one\n");
    ::umask(oldMask);
    ASSERT_FALSE(e.failed()) << e.what();

    const auto files = names(dir_.path());
    ASSERT_EQ(files.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / files[0]).c_str(), &st), 0);
    // The mask 07777 drops the file type and keeps the permission bits. 0600 lets only the owner
    // read and write, even though the process mask was 0.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_THAT(read(dir_ / files[0]),
                AllOf(StartsWith("Crash report of ferrowd (process " + std::to_string(::getpid()) + ")\nTime: "),
                      ContainsRegex("\nThread: [0-9]+ "), ContainsRegex("\nThreads:\n  [0-9]+ "),
                      HasSubstr("\n1234 invariant broken\nframe one\n")));
}

TEST_F(CrashReport, SecondReportInTheSameSecondGetsItsOwnFile) {
    // Should the clock move on to the next second in between, the report simply gets another name,
    // and the checks for two files still hold.
    ASSERT_FALSE(quarn::plat::enableCrashReporting("ferrowd", dir_.path().native()).failed());
    // Taking the name of this second beforehand plays the earlier report.
    std::ofstream(quarn::plat::internal::crashReportPath().fsPath()) << "earlier";
    ASSERT_FALSE(quarn::plat::writeCrashReport("again").failed());
    const auto files = names(dir_.path());
    ASSERT_EQ(files.size(), 2u);
    // Exactly one file still reads "earlier", so the new report neither overwrote nor extended it.
    EXPECT_EQ(std::count_if(files.begin(), files.end(), [&](const std::string& n) {
                  return read(dir_ / n) == "earlier";
              }),
              1);
}

TEST_F(CrashReport, OnlyTheNewestReportsOfTheProgramStay) {
    // Twelve old reports, ages 1..12 minutes; a report of another program and an unrelated file.
    for (int i = 1; i <= 12; ++i) {
        char name[64];
        // Names and ages run in the same order: i = 1 gives 65000063 at one minute, i = 12 gives
        // 65000058 at twelve (100 - 12 = 88 = 0x58).
        std::snprintf(name, sizeof name, "ferrowd-%08x.crash", 0x65000000 + 100 - i);
        makeFile(dir_ / name, 60 * i);
    }
    // At 10000 seconds these two are older than any report of ferrowd, the oldest of which has
    // 720, so they would go first if they were counted.
    makeFile(dir_ / "otherd-00000001.crash", 10000);
    makeFile(dir_ / "notes.txt", 10000);

    // Enabling already tidies the folder, before any report is written: twelve reports shrink to
    // ten.
    ASSERT_FALSE(quarn::plat::enableCrashReporting("ferrowd", dir_.path().native()).failed());
    auto files = names(dir_.path());
    EXPECT_EQ(files.size(), 12u); // 10 kept + 2 of others
    EXPECT_EQ(std::count(files.begin(), files.end(), "ferrowd-65000058.crash"), 0); // the oldest two went
    EXPECT_EQ(std::count(files.begin(), files.end(), "ferrowd-65000059.crash"), 0);
    EXPECT_EQ(std::count(files.begin(), files.end(), "ferrowd-6500005a.crash"), 1);

    // A new report pushes out the oldest remaining one.
    ASSERT_FALSE(quarn::plat::writeCrashReport("boom").failed());
    files = names(dir_.path());
    // Still 12: the new report makes eleven of ferrowd, and the one of ten minutes (5a) goes to
    // bring them back to ten.
    EXPECT_EQ(files.size(), 12u);
    EXPECT_EQ(std::count(files.begin(), files.end(), "ferrowd-6500005a.crash"), 0);
    EXPECT_EQ(std::count(files.begin(), files.end(), "otherd-00000001.crash"), 1);
    EXPECT_EQ(std::count(files.begin(), files.end(), "notes.txt"), 1);
}

TEST_F(CrashReport, DisabledWritesNothing) {
    ASSERT_FALSE(quarn::plat::enableCrashReporting("ferrowd", dir_.path().native()).failed());
    // Begun after enabling, so the messages of that call aren't captured and the single record is
    // the one of disabling.
    const quarn::test::ScopedCapture capture;
    quarn::log::setLevel(quarn::log::Level::Info);
    ASSERT_FALSE(quarn::plat::disableCrashReporting("ferrowd").failed());
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].message, "Successfully disabled mini dumps for ferrowd");

    EXPECT_TRUE(quarn::plat::internal::dumpFolder().empty());
    EXPECT_TRUE(quarn::plat::internal::crashReportPath().empty());
    // Writing while disabled counts as a success that does nothing, so a caller needn't ask first
    // whether reports are on.
    EXPECT_FALSE(quarn::plat::writeCrashReport("boom").failed());
    EXPECT_TRUE(names(dir_.path()).empty());
}

} // namespace
