/*
 * Checks how external tools are located and run, with small shell scripts standing in for the real
 * programs. The first tests ask for paths, folders and arguments without starting a process. The
 * later ones share a fixture that points the tool search at a private folder, so convertJPEG2000
 * starts the gdcmconv script a test wrote there, or fails to start when there is none. Scripts
 * report back through their exit status or through files beside the output path they are given.
 */
#include "libquarncom/dicom/converter.h"
#include "libquarncom/dicom/externalTool.h"
#include "libquarncom/dicom/jpeg2000.h"

#include "quarnLib/async/Thread.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quarncom {
namespace {

using namespace std::chrono_literals;
using quarn::error::Code;
using quarn::file::Path;
using quarn::test::HasError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

/// Writes an executable shell script `name` into `folder`.
void writeScript(const fs::path& folder, const std::string& name, const std::string& body) {
    const auto path = folder / name;
    // The temporary stream is closed at the end of this statement. That must happen before the
    // script is run, because Linux refuses to execute a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
}

/// Runs `call` and returns the quarn::Error it throws (a test failure when it does not).
template <class F>
quarn::Error thrownBy(F&& call) {
    try {
        call();
    } catch (const quarn::Error& e) {
        return e;
    }
    // A non-fatal failure, since gtest's ASSERT macros cannot be used in a function that returns a
    // value. The default Error lets the caller finish its own checks.
    ADD_FAILURE() << "no quarn::Error was thrown";
    return quarn::Error();
}

TEST(ExternalToolPath, TakesTheFirstFolderThatHoldsAnExecutableFile) {
    quarn::test::TempFolder tmp;
    ASSERT_TRUE(tmp.ok());
    for (const char* f : {"a", "b", "c", "empty"}) fs::create_directory(tmp / f);
    writeScript(tmp / "b", "tool", "exit 0");
    writeScript(tmp / "c", "tool", "exit 0");
    // A newly created file gets no execute bit, so the search for tool has to go past folder a and
    // on to b.
    std::ofstream(tmp / "a" / "tool") << "not executable";
    fs::create_directory(tmp / "c" / "folder");
    const std::vector<Path> folders = {Path(tmp / "a"), Path(tmp / "b"), Path(tmp / "c")};

    struct Case {
        const char* name;
        std::vector<Path> folders;
        Path expected;
    };
    const Case cases[] = {
        {"a file without execute rights is passed over", folders, Path(tmp / "b" / "tool")},
        {"the earlier folder wins", {Path(tmp / "c"), Path(tmp / "b")}, Path(tmp / "c" / "tool")},
        {"nowhere: the path in the first folder, which fails to start", {Path(tmp / "empty"), Path(tmp / "a")},
         Path(tmp / "empty" / "tool")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(internal::externalToolPath("tool", c.folders), c.expected) << c.name;
    }
    EXPECT_EQ(internal::externalToolPath("folder", {Path(tmp / "c"), Path(tmp / "b")}), Path(tmp / "c" / "folder"))
        << "a folder is not a program";
}

TEST(ExternalToolPath, LooksBesideTheExecutableThenInTheSystemFolders) {
    const auto folders = internal::externalToolFolders();
    ASSERT_EQ(folders.size(), 3u);
    EXPECT_EQ(folders[0], Path(fs::read_symlink("/proc/self/exe").parent_path()));
    EXPECT_EQ(folders[1], Path("/usr/local/bin"));
    EXPECT_EQ(folders[2], Path("/usr/bin"));
    if (!fs::exists("/usr/local/bin/ffmpeg") && fs::exists("/usr/bin/ffmpeg")) {
        EXPECT_EQ(internal::externalToolPath("ffmpeg"), Path("/usr/bin/ffmpeg"));
    }

    quarn::test::TempFolder tmp;
    ASSERT_TRUE(tmp.ok());
    {
        const auto scope = internal::overrideExternalToolFolders({Path(tmp.path())});
        EXPECT_THAT(internal::externalToolFolders(), ElementsAre(Path(tmp.path())));
    }
    EXPECT_EQ(internal::externalToolFolders().size(), 3u) << "the override ends with its scope";
}

// The relative path -x would read as an option on the command line. Joined to the current folder
// it starts with a slash, so gdcmconv can only take it as a file.
TEST(Gdcmconv, EveryFileArgumentIsAbsolute) {
    const auto cwd = fs::current_path();
    EXPECT_THAT(internal::gdcmconvArguments(Path("/usr/bin/gdcmconv"), Path("-x"), Path("/tmp/w/out")),
                ElementsAre("/usr/bin/gdcmconv", "--check-meta", "--jpeg", Path(cwd / "-x").toGenericUtf8(),
                            "/tmp/w/out"));
}

class FakeProgram : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tools.ok() && work.ok()); }

    quarn::test::TempFolder tools;
    quarn::test::TempFolder work;
    // Declared after tools because it is built from that folder's path. Members are destroyed in
    // reverse order, so the override also ends before tools is destroyed.
    quarn::Scope<> folders = internal::overrideExternalToolFolders({Path(tools.path())});
};

TEST_F(FakeProgram, AMissingProgramFailsToStart) {
    const auto e = thrownBy([&] { static_cast<void>(convertJPEG2000(Path(work / "in.dcm"), Path(work.path()))); });
    EXPECT_THAT(e, HasError(std::errc::no_such_file_or_directory, "Failed to start process"));
}

TEST_F(FakeProgram, ANonZeroExitStatusIsProcessWait) {
    writeScript(tools.path(), "gdcmconv", "exit 1");
    const auto e = thrownBy([&] { static_cast<void>(convertJPEG2000(Path(work / "in.dcm"), Path(work.path()))); });
    EXPECT_THAT(e, HasError(Code::ProcessWait, "Process returned non zero exit code of 1"));
}

// In the script $1 is --check-meta, $2 is --jpeg, $3 the input and $4 the output. The args file
// lands in the folder of the output, which is work.
TEST_F(FakeProgram, TheOutputIsANewFileInTheWorkingFolder) {
    // Records its arguments, then writes the output named last.
    writeScript(tools.path(), "gdcmconv", "printf '%s\\n' \"$@\" > \"$(dirname \"$4\")/args\"; : > \"$4\"");
    const Path input(work / "in.dcm");
    const Path first = convertJPEG2000(input, Path(work.path()));
    std::vector<std::string> args;
    {
        std::ifstream in(work / "args");
        for (std::string line; std::getline(in, line);) args.push_back(line);
    }
    EXPECT_THAT(args, ElementsAre("--check-meta", "--jpeg", input.toGenericUtf8(), first.toGenericUtf8()));
    EXPECT_EQ(first.parent(), Path(work.path()));
    EXPECT_TRUE(fs::is_regular_file(first.fsPath()));
    EXPECT_EQ(first.fsPath().extension(), "");
    EXPECT_NE(convertJPEG2000(input, Path(work.path())), first) << "every call makes a name of its own";
}

TEST_F(FakeProgram, AStopKillsTheProgram) {
    // exec replaces the shell with sleep under the same process id, so the id written to the file
    // is that of the program the stop has to end.
    writeScript(tools.path(), "gdcmconv", "echo $$ > \"$(dirname \"$4\")/pid\"; exec sleep 60");
    quarn::Error result;
    const auto before = std::chrono::steady_clock::now();
    quarn::async::Thread thread(
        "Gdcmconv", [&] { result = thrownBy([&] { static_cast<void>(convertJPEG2000(Path(work / "in"), Path(work.path()))); }); },
        std::stop_source());
    ASSERT_FALSE(thread.start().failed());
    pid_t pid = 0;
    // A missing or still empty file leaves pid at 0 and the loop tries again. The wait is bounded,
    // so a script that never starts ends in the assertion below and not in a hang.
    while (pid == 0 && std::chrono::steady_clock::now() - before < 20s) {
        std::ifstream(work / "pid") >> pid;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(pid, 0) << "the program did not start";
    thread.requestStop();
    EXPECT_FALSE(thread.join().failed());
    EXPECT_THAT(result, HasError(Code::StopRequested, "Process killed due to early stop request"));
    // Well under the 60 seconds of sleep, so the program cannot have ended by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
    // Signal 0 delivers nothing and only tests whether the process exists. An ended child that
    // nobody waited for would still be found, so ESRCH also shows that it was reaped.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH) << "the program still exists";
}

} // namespace
} // namespace quarncom
