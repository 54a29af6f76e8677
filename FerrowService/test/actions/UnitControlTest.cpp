// The systemd unit: install, register and start in that order, stop, restart and
// uninstall, the unit file itself, and what the actions refuse.
#include "FerrowService/test/actions/ActionsFixture.h"
#include "quarnLib/file/readAll.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/ShellOutput.h"

#include <gmock/gmock.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

// Drives the unit actions through the fixture's run() and checks the traces they leave: the
// journal of calls in their order, the unit file and the "active" marker. Tests of the later
// actions install first, since those work on an existing unit. Two tests go further: one hands the
// unit file to the real systemd tools, the other starts processes with spawn(), which passes on
// the environment declared here, to see that stopping the unit spares them.
extern char** environ;

namespace edge {
namespace {

namespace fs = std::filesystem;
using quarn::error::Code;
using quarn::test::HasError;
using quarn::test::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* unit = "Solvane_Ferrow.service";

class UnitControl : public test::ActionsTest {
protected:
    std::string unitText() const { return quarn::file::readAll(unitFile()).value(); }
    // Running is judged by a marker file in the test's folder, not by asking systemd.
    bool active() const { return fs::exists(dir_ / "active"); }
};

TEST_F(UnitControl, InstallWritesTheUnitRegistersAndOnlyThenStarts) {
    ASSERT_THAT(run({"--install", "--service", "--register", dataArg()}), IsOk());
    // ElementsAre fixes both the order and the number of calls, so a late registration or a
    // repeated call fails.
    EXPECT_THAT(journal(), ElementsAre("daemon-reload", std::string("enable ") + unit, "register",
                                       std::string("start --no-block ") + unit));
    EXPECT_TRUE(active());

    const std::string text = unitText();
    EXPECT_THAT(text, HasSubstr("Description=Quarn Duzaviz Ferrow Service\n"));
    EXPECT_THAT(text, HasSubstr("ExecStart=\"" + program_.string() + "\" \"--daemon\" \"--dataDir=" +
                                    data_.string() + "\"\n"));
    EXPECT_THAT(text, HasSubstr("WantedBy=multi-user.target"));
    // What the service creates (received instances among it) no other local user may read.
    EXPECT_THAT(text, HasSubstr("\nUMask=0077\n"));
    EXPECT_TRUE(fs::is_directory(data_ / "CrashDumps"));

    // Again: the earlier unit is stopped and removed first.
    clearJournal();
    ASSERT_THAT(run({"--install", "--service", dataArg()}), IsOk());
    // The first three calls take the old unit away and the next three bring in the new one, hence
    // two reloads in a row. Without --register no registration appears.
    EXPECT_THAT(journal(), ElementsAre(std::string("stop --no-block ") + unit, std::string("disable ") + unit,
                                       "daemon-reload", "daemon-reload", std::string("enable ") + unit,
                                       std::string("start --no-block ") + unit));
}

TEST_F(UnitControl, StopRestartAndUninstallSequences) {
    ASSERT_THAT(run({"--install", "--service", dataArg()}), IsOk());
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> calls;
        bool activeAfter;
    };
    // The rows run in order on one unit, each from the state the row before left, beginning with
    // an active unit. So the second --stop makes no call, the first --restart only starts, and
    // --start with --stop leaves the active unit running.
    const Case cases[] = {
        {{"--stop"}, {std::string("stop --no-block ") + unit}, false},
        {{"--stop"}, {}, false},
        {{"--restart"}, {std::string("start --no-block ") + unit}, true},
        {{"--restart"}, {std::string("stop --no-block ") + unit, std::string("start --no-block ") + unit}, true},
        {{"--start"}, {}, true},
        {{"--start", "--stop"}, {}, true},
        {{"--uninstall"}, {std::string("stop --no-block ") + unit, std::string("disable ") + unit, "daemon-reload"},
         false},
        {{"--uninstall"}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        clearJournal();
        bool acted = false;
        EXPECT_THAT(run(c.args, &acted), IsOk());
        EXPECT_TRUE(acted);
        EXPECT_EQ(journal(), c.calls);
        EXPECT_EQ(active(), c.activeAfter);
    }
    EXPECT_FALSE(fs::exists(unitFile()));
    // Uninstalling a missing unit succeeded above, but starting one is an error.
    EXPECT_THAT(run({"--start"}), HasError(std::errc::no_such_file_or_directory));
}

TEST_F(UnitControl, WithoutRootNothingIsControlled) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--install", "--service", dataArg()}, {"--start"}, {"--stop"}, {"--restart"}, {"--uninstall"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        // The last argument runs the action without root. The refusal must come before a unit file
        // is written or a call reaches the journal.
        EXPECT_THAT(run(args, nullptr, false), HasError(Code::ElevationRequired));
    }
    EXPECT_FALSE(fs::exists(unitFile()));
    EXPECT_THAT(journal(), IsEmpty());
}

TEST_F(UnitControl, AFailureAfterTheUnitExistsRemovesItAgain) {
    // Crash reports cannot go where a file stands in the folder's place.
    fs::create_directories(data_);
    std::ofstream(data_ / "CrashDumps") << "not a folder";
    EXPECT_TRUE(run({"--install", "--service", dataArg()}).failed());
    EXPECT_FALSE(fs::exists(unitFile()));
    EXPECT_FALSE(active());
    bool reported = false;
    // The rollback must also be reported; only the beginning of the message is fixed here.
    for (const auto& r : capture_.records())
        if (r.message.starts_with("Failed to enable install")) reported = true;
    EXPECT_TRUE(reported);
}

TEST_F(UnitControl, ADataFolderTheUnitCannotQuoteIsRefused) {
    for (const char* name : {"with\"quote", "with'quote"}) {
        data_ = dir_ / name;
        // The unit puts this path between double quotes. The refusal has to come before the unit
        // file and the first call.
        EXPECT_THAT(run({"--install", "--service", dataArg()}), HasError(Code::InvalidParam, HasSubstr("quote")));
        EXPECT_FALSE(fs::exists(unitFile()));
    }
    EXPECT_THAT(journal(), IsEmpty());
}

TEST_F(UnitControl, TheUnitPassesSystemdsOwnChecks) {
    // Blanks, "%" and "$" in the data folder are quoted so that systemd takes them literally.
    data_ = dir_ / "site data %h $HOME";
    ASSERT_THAT(run({"--install", "--service", dataArg()}), IsOk());

    // The skip comes after the install, so that part is still checked without the tool; the
    // systemctl part below is skipped too.
    if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "no systemd-analyze";
    // The word is echoed only if verify exits with 0, so finding it means the unit passed.
    const auto verified = quarn::test::shellOutput("/usr/bin/systemd-analyze verify '" + unitFile().string() +
                                                   "' 2>&1 && echo verified");
    ASSERT_TRUE(verified.has_value());
    EXPECT_THAT(*verified, HasSubstr("verified"));

    // Enabling through systemctl itself, offline under a root of its own.
    const fs::path root = dir_ / "root";
    fs::create_directories(root / "etc/systemd/system");
    fs::copy_file(unitFile(), root / "etc/systemd/system" / unit);
    // With --root, systemctl works on the files below that folder and needs no running systemd.
    ASSERT_TRUE(quarn::test::shellOutput("/usr/bin/systemctl --root='" + root.string() + "' enable " + unit +
                                         " >/dev/null 2>&1")
                    .has_value());
    // The unit's WantedBy=multi-user.target is what makes enable put the link in this folder.
    EXPECT_TRUE(fs::is_symlink(root / "etc/systemd/system/multi-user.target.wants" / unit));
}

/// Starts `program` with `args`; its process id.
pid_t spawn(const fs::path& program, const std::vector<std::string>& args) {
    // The pointers borrow from program and args, which outlive the call. The program's path serves
    // as argv[0], and a null pointer must end the list.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno, so anything but 0 is a
    // failure.
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

TEST_F(UnitControl, StopLeavesOtherCopiesOfTheProgramRunning) {
    // The program under test is a copy of sleep; one copy runs from its path, one
    // from another path. Neither belongs to the unit, so neither may be killed.
    program_ = dir_ / "bin" / "FerrowService";
    fs::create_directories(program_.parent_path());
    fs::copy_file("/bin/sleep", program_);
    const fs::path other = dir_ / "other" / "FerrowService";
    fs::create_directories(other.parent_path());
    fs::copy_file("/bin/sleep", other);
    const pid_t same = spawn(program_, {"60"});
    const pid_t copy = spawn(other, {"60"});
    // spawn() gives -1 on failure, which kill() would take as every process it may signal, so the
    // test must stop here.
    ASSERT_GT(same, 0);
    ASSERT_GT(copy, 0);

    ASSERT_THAT(run({"--install", "--service", dataArg()}), IsOk());
    EXPECT_THAT(run({"--stop"}), IsOk());
    EXPECT_THAT(run({"--uninstall"}), IsOk());
    // Gives a signal sent by the actions time to end its target before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const pid_t pid : {same, copy}) {
        int status = 0;
        // With WNOHANG, 0 means the child still runs; its process id would mean it has ended. Both
        // are then killed and reaped, so no sleep outlives the test.
        EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "process " << pid << " ended";
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
}

} // namespace
} // namespace edge
