// Finding and killing the processes of one executable.

#include "quarnLib/plat/Process.h"
#include "quarnLib/plat/processLookup.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace plat = quarn::plat;
namespace fs = std::filesystem;
using quarn::error::Code;

/// The parent of process `id`, from its status file.
std::uint32_t parentOf(std::uint32_t id) {
    std::ifstream in("/proc/" + std::to_string(id) + "/status");
    // In a line such as "PPid:\t1234", substr(5) leaves the tab, which stoul skips. An unreadable
    // file ends the loop at once and gives 0, as does a text without the key.
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("PPid:")) return static_cast<std::uint32_t>(std::stoul(line.substr(5)));
    return 0;
}

/// A private copy of sleep, so that the processes running it are the test's own.
class SleepCopy : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs that run at the same time out of each other's
        // folders.
        dir_ = fs::path(testing::TempDir()) / ("lookup-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        copy_ = dir_ / "sleep-copy";
        // Overwriting lets a folder left behind by an earlier run with the same id be used again.
        fs::copy_file(sleepPath(), copy_, fs::copy_options::overwrite_existing);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // /bin/sleep may itself be a link. The resolved path is the one the kernel reports for a
    // process running it.
    static fs::path sleepPath() { return fs::canonical("/bin/sleep"); }

    // The child sleeps for 30 seconds, long enough to be looked up while it runs. A failed start
    // throws, which fails the calling test.
    static plat::Process start(const fs::path& program) {
        auto p = plat::Process::create({program.native(), "30"}, std::nullopt, {});
        if (!p.hasValue()) throw p.error();
        return std::move(p).value();
    }
    quarn::file::Path copy() const { return quarn::file::Path(copy_); }

    fs::path dir_;
    fs::path copy_;
};

TEST_F(SleepCopy, FindsTheChildAndNeverOtherPrograms) {
    auto child = start(copy_);
    const auto found = plat::findProcess(copy(), true);
    ASSERT_TRUE(found.hasValue()) << found.error().what();
    ASSERT_EQ(found.value().size(), 1u);
    // The id found is tied to the child by its parent, which must be this test process.
    EXPECT_EQ(parentOf(found.value()[0]), static_cast<std::uint32_t>(::getpid()));

    // Same program name, other path: not the same executable.
    auto other = start(sleepPath());
    // Unrelated sleep processes may be running on the machine, so this checks only that the copy's
    // id is absent, not how many ids come back.
    const auto originals = plat::findProcess(quarn::file::Path(sleepPath()), true);
    ASSERT_TRUE(originals.hasValue());
    EXPECT_EQ(std::count(originals.value().begin(), originals.value().end(), found.value()[0]), 0);
    // This test process does not run the copy, so leaving out the caller or not must give the same
    // ids.
    EXPECT_EQ(plat::findProcess(copy(), false).value(), found.value());
}

TEST_F(SleepCopy, TheCallerOnlyWithoutExcludeSelf) {
    // Other instances of this test program may be running too, so the checks below count this
    // process's own id and not the size of the result.
    const quarn::file::Path self(fs::read_symlink("/proc/self/exe"));
    const auto me = static_cast<std::uint32_t>(::getpid());
    const auto with = plat::findProcess(self, false);
    const auto without = plat::findProcess(self, true);
    ASSERT_TRUE(with.hasValue());
    ASSERT_TRUE(without.hasValue());
    EXPECT_EQ(std::count(with.value().begin(), with.value().end(), me), 1);
    EXPECT_EQ(std::count(without.value().begin(), without.value().end(), me), 0);
    EXPECT_TRUE(std::is_sorted(with.value().begin(), with.value().end()));

    // Through a link to it, the executable is still this one.
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), dir_ / "link");
    const auto viaLink = plat::findProcess(quarn::file::Path(dir_ / "link"), false);
    ASSERT_TRUE(viaLink.hasValue());
    EXPECT_EQ(std::count(viaLink.value().begin(), viaLink.value().end(), me), 1);
}

TEST_F(SleepCopy, FindsAChildWhoseBinaryWasReplaced) {
    auto child = start(copy_);
    // Removing the name first leaves the running child its old file, whereas writing into a
    // running executable fails with ETXTBSY. From here on the kernel shows the child's /proc exe
    // link as the old path followed by " (deleted)", and the lookup has to match it all the same.
    fs::remove(copy_);
    fs::copy_file(sleepPath(), copy_); // a new file under the old name
    const auto found = plat::findProcess(copy(), true);
    ASSERT_TRUE(found.hasValue());
    ASSERT_EQ(found.value().size(), 1u);
    EXPECT_EQ(parentOf(found.value()[0]), static_cast<std::uint32_t>(::getpid()));

    // A file that really bears the kernel's mark in its name is another executable.
    fs::copy_file(sleepPath(), dir_ / "sleep-copy (deleted)");
    // The exe link of this process reads exactly like that of the child whose file was replaced,
    // yet searching for the copy must still return only the first child.
    auto marked = start(dir_ / "sleep-copy (deleted)");
    EXPECT_EQ(plat::findProcess(copy(), true).value(), found.value());
}

TEST_F(SleepCopy, KillByExecutableSparesOtherPrograms) {
    auto first = start(copy_);
    auto second = start(copy_);
    auto original = start(sleepPath());

    EXPECT_FALSE(plat::killProcess(copy()).failed());
    // Joining both children also reaps them, so neither is left as a zombie when the lookup below
    // expects an empty result.
    for (auto* killed : {&first, &second}) {
        const auto result = killed->join();
        EXPECT_TRUE(result.is(Code::ProcessWait));
        // 137 is 128 + 9, the shell convention for a process ended by SIGKILL.
        EXPECT_EQ(result.message(), "Process returned non zero exit code of 137");
    }
    EXPECT_TRUE(plat::findProcess(copy(), true).value().empty());
    // A wait of zero only polls: Timeout means that the original sleep is still running and was
    // not hit by the kill.
    const auto still = original.wait(std::chrono::milliseconds(0));
    ASSERT_FALSE(still.hasValue());
    EXPECT_TRUE(still.error().is(Code::Timeout));
}

TEST_F(SleepCopy, KillById) {
    auto child = start(copy_);
    const auto found = plat::findProcess(copy(), true);
    ASSERT_EQ(found.value().size(), 1u);
    EXPECT_FALSE(plat::killProcess(found.value()[0]).failed());
    EXPECT_EQ(child.join().message(), "Process returned non zero exit code of 137");
}

TEST_F(SleepCopy, Failures) {
    const quarn::file::Path missing(dir_ / "missing");
    const auto notFound = plat::findProcess(missing, true);
    ASSERT_FALSE(notFound.hasValue());
    // A path that does not exist is an error for lookup and kill alike, unlike an existing file
    // that no process runs, which is checked next.
    EXPECT_EQ(notFound.error().code(), std::error_code(ENOENT, std::system_category()));
    EXPECT_EQ(plat::killProcess(missing).code(), std::error_code(ENOENT, std::system_category()));

    // No process runs the copy: an empty result, and nothing to kill.
    EXPECT_TRUE(plat::findProcess(copy(), true).value().empty());
    EXPECT_FALSE(plat::killProcess(copy()).failed());

    // The value is still positive as a 32-bit pid_t. With the top bit set it would turn negative,
    // and kill() takes negative ids as process groups.
    const std::uint32_t noSuchId = 0x7ffffff0; // above any pid_max
    const auto noProcess = plat::killProcess(noSuchId);
    ASSERT_TRUE(noProcess.failed());
    EXPECT_EQ(noProcess.message(), "Failed to open process " + std::to_string(noSuchId));
}

} // namespace
