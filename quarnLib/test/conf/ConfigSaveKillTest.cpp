// Saving config.json survives a process killed at any moment: the file always
// holds the old or the new complete content, and what a killed save leaves
// behind never stops a later save.
//
// The config-probe program (its path comes from the build) loads an old file,
// changes a value and saves again and again until it is killed.
#include "quarnLib/conf/secret.h"
#include "quarnLib/test/support/TempFolder.h"
#include "quarnLib/test/support/fileContents.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace secret = quarn::conf::secret;
using quarn::test::readFile;
using quarn::test::writeFile;
using Clock = std::chrono::steady_clock;

constexpr const char* token = "tok-kill-7Q2";
// Compact, with a member that no field describes: a save rewrites it visibly.
const std::string oldContent = R"({"net":{"host":"old.example"},"auth":{"token":"tok-kill-7Q2"},"stray":1})";

ino_t inodeOf(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

/// A spawned program, killed and reaped when the object ends if it still runs.
class Child {
public:
    explicit Child(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) pid_ = -1;
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            (void)wait();
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const noexcept { return pid_ > 0; }
    /// Whether it still runs (it is reaped when it has ended).
    bool running() {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
        pid_ = -1;
        status_ = status;
        return false;
    }
    /// Waits for the end; the wait status.
    int wait() {
        if (pid_ > 0) {
            while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {}
            pid_ = -1;
        }
        return status_;
    }
    void kill() { ::kill(pid_, SIGKILL); }

private:
    pid_t pid_ = -1;
    int status_ = 0;
};

class ConfigSaveKill : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef FERROW_CONFIG_PROBE
        GTEST_SKIP() << "built without the config-probe program";
#else
        probe_ = FERROW_CONFIG_PROBE;
#endif
        if (!fs::exists("/etc/machine-id")) GTEST_SKIP() << "no machine id to bind secrets to";
        ASSERT_TRUE(dir_.ok());
        file_ = dir_ / "config.json";
        secret::setMachineIdFile({});
        secret::setKeyFolder(dir_.path());
    }
    void TearDown() override {
        secret::setKeyFolder({});
    }

    std::vector<std::string> probeArgs(const char* saves) const {
        return {probe_, "--probe-quiet", "--config=" + file_.string(), "set", "net.host", "new.example",
                "save-loop", saves};
    }

    /// Fails unless config.json holds the old text or the complete new content.
    void expectOldOrNew(const std::string& context) {
        const std::string text = readFile(file_);
        if (text == oldContent) return;
        const auto json = nlohmann::json::parse(text, nullptr, false);
        ASSERT_FALSE(json.is_discarded()) << context << ": not JSON: " << text;
        ASSERT_TRUE(json.contains("auth") && json["auth"].contains("token") && json["auth"]["token"].is_string())
            << context << ": " << text;
        const auto clear = secret::unprotect(json["auth"]["token"].get<std::string>());
        ASSERT_TRUE(clear.hasValue()) << context << ": the saved token does not read back";
        EXPECT_EQ(clear.value(), token) << context;
        auto rest = json;
        rest["auth"]["token"] = "";
        EXPECT_EQ(rest, nlohmann::json::parse(R"({"auth":{"token":""},"net":{"host":"new.example"}})"))
            << context << ": " << text;
        EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
            << context;
    }

    /// Resets the folder to the old config.json without a key file; stale
    /// temporary files of killed saves stay.
    void resetToOld() {
        fs::remove(dir_ / "config.key");
        writeFile(file_, oldContent);
    }

    std::string probe_;
    quarn::test::TempFolder dir_{{}, "ferrow-savekill"};
    fs::path file_;
};

TEST_F(ConfigSaveKill, FileIsOldOrNewAfterEveryKill) {
    // How long a probe takes to its first completed save: the kills below fall
    // anywhere from its start to some way into its saving loop.
    resetToOld();
    Clock::duration firstSave{};
    {
        const ino_t before = inodeOf(file_);
        const auto start = Clock::now();
        Child child(probeArgs("1000000"));
        ASSERT_TRUE(child.started()) << probe_;
        while (inodeOf(file_) == before) {
            ASSERT_TRUE(child.running()) << "the probe ended before it saved";
            ASSERT_LT(Clock::now() - start, std::chrono::seconds(60)) << "the probe does not save";
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        firstSave = Clock::now() - start;
        child.kill();
        const int status = child.wait();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        expectOldOrNew("after the first save");
    }

    std::mt19937 random(20240611);
    const auto spanUs = std::chrono::duration_cast<std::chrono::microseconds>(firstSave).count() + 20000;
    std::uniform_int_distribution<long> delayUs(0, spanUs);
    for (int i = 0; i < 30; ++i) {
        resetToOld();
        const auto context = "kill " + std::to_string(i);
        Child child(probeArgs("1000000"));
        ASSERT_TRUE(child.started());
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        child.kill();
        const int status = child.wait();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << context;
        expectOldOrNew(context);
        if (HasFatalFailure()) return;
    }

    // What the killed saves left behind: config.json, perhaps the key file (whole,
    // or not there at all) and temporary files under names of their own.
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
        const std::string name = entry.path().filename().string();
        if (name == "config.json") continue;
        if (name == "config.key") {
            EXPECT_EQ(fs::file_size(entry.path()), 32u);
            continue;
        }
        const bool temporary = (name.starts_with(".config.json.") || name.starts_with(".config.key.")) &&
                               name.ends_with(".tmp");
        EXPECT_TRUE(temporary) << name;
    }

    // A later save runs to the end over whatever is left.
    Child last(probeArgs("2"));
    ASSERT_TRUE(last.started());
    const int status = last.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_NE(readFile(file_), oldContent);
    expectOldOrNew("after a complete run");
}

} // namespace
