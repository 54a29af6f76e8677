// Child processes: start, pipes, environment, descriptors, waits and stops.

#include "quarnLib/plat/Process.h"

#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/async/Thread.h"
#include "quarnLib/async/currentThread.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/plat/env.h"
#include "quarnLib/test/support/CaptureSink.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace {

using quarn::Error;
using quarn::plat::Process;
using quarn::string::Str;
using quarn::error::Code;
using namespace std::chrono_literals;

std::error_code sysCode(int err) { return {err, std::system_category()}; }

// Throws on failure because a gtest ASSERT can't be used in a function that returns a value; gtest
// reports the exception as a failure of the running test.
Process started(std::vector<Str> args, Process::Environment env = {},
                std::optional<quarn::file::Path> folder = std::nullopt) {
    auto p = Process::create(std::move(args), std::move(folder), std::move(env));
    if (!p.hasValue()) throw std::runtime_error(p.error().what());
    return std::move(p).value();
}

std::vector<Str> shell(const char* script) { return {"/bin/sh", "-c", script}; }

// The view doesn't own the bytes. A temporary string passed here lives until the end of the full
// expression, which covers a write call wrapped around it but not a view stored for later.
quarn::memory::View<const unsigned char> bytesOf(const std::string& s) {
    return {s.data(), s.size()};
}

TEST(ChildProcess, JoinReportsTheExitStatus) {
    struct Case {
        std::vector<Str> args;
        bool ok;
        const char* message;
    };
    // In the last row `$$` is the shell's own pid, so the shell dies by SIGKILL and the status is
    // 128 + 9 = 137.
    const Case cases[] = {
        {{"/bin/true"}, true, ""},
        {shell("exit 3"), false, "Process returned non zero exit code of 3"},
        {{"/bin/false"}, false, "Process returned non zero exit code of 1"},
        {shell("kill -KILL $$"), false, "Process returned non zero exit code of 137"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Process p = started(c.args);
        const Error e = p.join();
        EXPECT_EQ(e.failed(), !c.ok);
        if (c.ok) continue;
        EXPECT_TRUE(e.is(Code::ProcessWait));
        // Pins the number behind Code::ProcessWait, so renumbering the codes shows up here.
        EXPECT_EQ(e.code().value(), 49);
        EXPECT_EQ(e.message(), c.message);
    }
}

TEST(ChildProcess, StartFailuresCarryTheSystemError) {
    struct Case {
        const char* name;
        std::vector<Str> args;
        Process::Environment env;
        int err;
    };
    // A program that can't be run must come out of create itself, not later as an exit status from
    // join. A bare name such as "true" is refused instead of being looked up in PATH. The NUL row
    // gives the length 3 because a string built from the literal alone would stop after "a".
    const Case cases[] = {
        {"no arguments", {}, {}, EINVAL},
        {"relative program", {"true"}, {}, EINVAL},
        {"missing program", {"/nonexistent/program"}, {}, ENOENT},
        {"a folder", {"/tmp"}, {}, EACCES},
        {"NUL in argument", {"/bin/echo", Str(std::string("a\0b", 3))}, {}, EINVAL},
        {"empty variable name", {"/bin/true"}, {{"", "x"}}, EINVAL},
        {"'=' in variable name", {"/bin/true"}, {{"A=B", "x"}}, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Calls create directly, since started would turn the error into an exception.
        auto p = Process::create(c.args, std::nullopt, c.env);
        ASSERT_FALSE(p.hasValue());
        EXPECT_EQ(p.error().code(), sysCode(c.err));
        EXPECT_EQ(p.error().message(), "Failed to start process");
    }
}

// create hands back a process that already runs, so one more start gives EALREADY. The refused
// call must leave the child alone: join still sees its normal end.
TEST(ChildProcess, StartingTwiceIsRefused) {
    Process p = started({"/bin/true"});
    const Error e = p.start();
    EXPECT_EQ(e.code(), sysCode(EALREADY));
    EXPECT_FALSE(p.join().failed());
}

// Sets a variable for the test's duration.
struct ScopedEnv {
    ScopedEnv(const char* name, const char* value) : name(name) { quarn::plat::setEnv(name, value); }
    ~ScopedEnv() { quarn::plat::unsetEnv(name); }
    // Only the pointer is kept, so the name must outlive the object; the string literals used
    // below do.
    const char* name;
};

TEST(ChildProcess, ChildSeesOnlyTheExtrasAndTheInheritedFew) {
    const ScopedEnv marker("FERROW_CHILD_MARKER", "must-not-leak");
    const ScopedEnv lang("LANG", "C.UTF-8");
    // PATH is given here and must appear with this value only. LANG isn't given and must come
    // through from the parent, while the marker must not.
    Process p = started({"/usr/bin/env"}, {{"EXTRA_ONE", "1"}, {"EXTRA_TWO", "a b=c"}, {"PATH", "/custom"}});
    const auto lines = p.readLines(100);
    ASSERT_TRUE(lines.hasValue()) << lines.error().what();
    EXPECT_FALSE(p.join().failed());

    // A set makes the comparison independent of the order but hides duplicates, hence the separate
    // check of the line count below.
    const std::set<std::string> got(lines->begin(), lines->end());
    std::set<std::string> expected{"EXTRA_ONE=1", "EXTRA_TWO=a b=c", "PATH=/custom", "LANG=C.UTF-8"};
    // TZ is passed on only when this process has it, so the expectation depends on the machine.
    if (auto tz = quarn::plat::getEnv("TZ")) expected.insert("TZ=" + tz->std());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(lines->size(), expected.size()) << "a variable appears twice";
}

TEST(ChildProcess, WaitTimesOutAndLeavesTheChildRunning) {
    Process p = started({"/bin/sleep", "5"});
    p.setTerminateGrace(std::chrono::seconds(5));
    // Zero and negative limits must time out as well, and not wait without end or fail in another
    // way.
    for (const auto limit : {quarn::time::Duration(100ms), quarn::time::Duration(0ms), quarn::time::Duration(-1s)}) {
        const auto r = p.wait(limit);
        ASSERT_FALSE(r.hasValue());
        EXPECT_TRUE(r.error().is(Code::Timeout));
        EXPECT_EQ(r.error().code().value(), 28);
        EXPECT_EQ(r.error().message(), "");
    }
    // Still running: the polite request ends it.
    const Error e = p.stop();
    // 143 is 128 + 15, so SIGTERM ended the child within the grace of five seconds; a SIGKILL
    // would have given 137.
    EXPECT_EQ(e.message(), "Process returned non zero exit code of 143");
}

TEST(ChildProcess, WaitReturnsTheExitStatusOfAnEndedChild) {
    Process p = started(shell("exit 7"));
    const auto r = p.wait(std::chrono::seconds(30));
    ASSERT_TRUE(r.hasValue()) << r.error().what();
    EXPECT_EQ(*r, 7);
    // Reaped already: join and a second wait give the same status.
    EXPECT_EQ(p.join().message(), "Process returned non zero exit code of 7");
    // The system hands out a child's status once, so this passes only if the process object
    // remembers it. With a limit of 0 ms the call can't be waiting for anything.
    EXPECT_EQ(p.wait(0ms).value(), 7);
}

TEST(ChildProcess, StopKillsAChildThatIgnoresTerminateAfterTheGrace) {
    // "ready" is printed after the trap is set. Reading it first makes sure that SIGTERM is
    // already ignored when stop sends it; otherwise the child could die early with 143.
    Process p = started(shell("trap '' TERM; echo ready; while :; do sleep 0.05; done"));
    ASSERT_EQ(p.readLine().value(), "ready");
    p.setTerminateGrace(200ms);
    const auto before = std::chrono::steady_clock::now();
    const Error e = p.stop();
    // Only the lower bound is checked: SIGKILL must not come before the grace is over, but a busy
    // machine may make it later.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms);
    EXPECT_TRUE(e.is(Code::ProcessWait));
    EXPECT_EQ(e.message(), "Process returned non zero exit code of 137");
}

TEST(ChildProcess, ADeadlineStopsTheChildInJoinAndInWrite) {
    struct Case {
        const char* name;
        const char* script;
        bool feed; // write more than the pipe holds, which the child never reads
    };
    // `exec` puts sleep in the shell's place under the same pid, so the signal reaches sleep
    // itself and no grandchild stays behind.
    const Case cases[] = {
        {"join, a child that ends on SIGTERM", "echo ready; exec sleep 600", false},
        {"join, a child that ignores SIGTERM", "trap '' TERM; echo ready; while :; do sleep 0.05; done", false},
        {"write, a child that reads nothing", "echo ready; exec sleep 600", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Process p = started(shell(c.script));
        ASSERT_EQ(p.readLine().value(), "ready");
        p.setTerminateGrace(200ms);
        // Set after "ready" was read, so a slow start of the shell doesn't use up the 300 ms.
        p.setDeadline(std::chrono::steady_clock::now() + 300ms);
        // 4 << 20 is 4 MiB, far more than the 64 KiB a Linux pipe holds by default, so the write
        // blocks until the deadline stops the child.
        const Error e = c.feed ? p.write(bytesOf(std::string(4 << 20, 'x'))) : p.join();
        EXPECT_TRUE(e.is(Code::Timeout)) << e.what();
        EXPECT_EQ(e.message(), "Process did not end before its deadline and was stopped");
        // Reaped: its status is there at once.
        EXPECT_TRUE(p.wait(0ms).hasValue());
    }
}

TEST(ChildProcess, ChildHasOnlyTheStandardDescriptors) {
    // A descriptor this process leaves inheritable must not reach the child either.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    // The shell's own descriptors, listed while it waits for ls ("exit" keeps it from exec'ing ls).
    Process p = started(shell("/bin/ls /proc/$$/fd; exit 0"));
    const auto lines = p.readLines(100);
    ::close(leaky);
    ASSERT_TRUE(lines.hasValue()) << lines.error().what();
    // ls needs a descriptor of its own for the folder it reads, which would add an entry if ls
    // listed itself and not the shell. It sorts the names, so the order is fixed.
    EXPECT_EQ(*lines, (std::vector<Str>{"0", "1", "2"}));
    EXPECT_FALSE(p.join().failed());
}

TEST(ChildProcess, ReadLinesSplitsTheOutput) {
    struct Case {
        const char* script;
        std::uint64_t max;
        std::vector<Str> lines;
    };
    // Only "\n" ends a line, so "\r" stays in the text. Output after the last newline is dropped
    // without an error once a line was read, and a maximum of 0 gives an empty list, also without
    // an error.
    const Case cases[] = {
        {"printf 'a\\nb\\r\\n'", 10, {"a", "b\r"}},
        {"printf 'a\\nb\\n'", 1, {"a"}},
        {"printf 'a\\n\\nc\\n'", 3, {"a", "", "c"}},
        {"printf 'a\\npartial'", 10, {"a"}},
        {"printf 'a\\n'", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // No join here: the object's destructor ends and reaps the child, even where the maximum
        // leaves output unread.
        Process p = started(shell(c.script));
        const auto lines = p.readLines(c.max);
        ASSERT_TRUE(lines.hasValue()) << lines.error().what();
        EXPECT_EQ(*lines, c.lines);
    }
}

TEST(ChildProcess, ReadingPastTheEndGivesBrokenPipe) {
    Process silent = started({"/bin/true"});
    // The end of output before the first line is an error, not an empty list. That is how a caller
    // tells it from a list that is merely shorter than the maximum.
    const auto none = silent.readLines(5);
    ASSERT_FALSE(none.hasValue());
    EXPECT_EQ(none.error().code(), sysCode(EPIPE));
    EXPECT_TRUE(none.error().code() == std::errc::broken_pipe);

    Process partial = started(shell("printf 'line\\nrest'"));
    EXPECT_EQ(partial.readLine().value(), "line");
    // "rest" has no newline, so it doesn't count as a line and the call reports the end.
    const auto rest = partial.readLine();
    ASSERT_FALSE(rest.hasValue());
    EXPECT_EQ(rest.error().code(), sysCode(EPIPE));
}

TEST(ChildProcess, WrittenInputReachesTheChild) {
    Process p = started({"/bin/cat"});
    // The cut falls inside "world" to show that separate writes join into one stream, and that an
    // empty write between them changes nothing.
    EXPECT_FALSE(p.write(bytesOf("hello\nwor")).failed());
    EXPECT_FALSE(p.write({}).failed());
    EXPECT_FALSE(p.write(bytesOf("ld\n")).failed());
    // cat ends only when its input does. Without this close, readLines(10) would wait for lines
    // that never come, as only two are sent. Closing a second time is allowed.
    EXPECT_FALSE(p.closeInput().failed());
    EXPECT_FALSE(p.closeInput().failed());
    const auto lines = p.readLines(10);
    ASSERT_TRUE(lines.hasValue()) << lines.error().what();
    EXPECT_EQ(*lines, (std::vector<Str>{"hello", "world"}));
    EXPECT_FALSE(p.join().failed());
    // The input was closed above, so the error is EBADF and not EPIPE as with a child that has
    // gone.
    EXPECT_EQ(p.write(bytesOf("x")).code(), sysCode(EBADF));
}

TEST(ChildProcess, WritingToAChildThatStoppedReadingGivesBrokenPipe) {
    Process p = started({"/bin/true"});
    // Joining first makes sure the child has ended, so no reader of the pipe is left when the
    // write starts.
    EXPECT_FALSE(p.join().failed());
    const std::string big(1 << 20, 'x');
    // Without the error the program would end by SIGPIPE here.
    EXPECT_EQ(p.write(bytesOf(big)).code(), sysCode(EPIPE));
    // A SIGPIPE that was merely blocked during the write would stay pending and strike once
    // unblocked, so the write has to clear it as well.
    sigset_t pending;
    sigemptyset(&pending);
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "the signal was left pending";
}

TEST(ChildProcess, WorkingDirectory) {
    if (quarn::Quarn::LibApp::running() != nullptr) GTEST_SKIP() << "an application object changes the default";
    const auto exeFolder = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    struct Case {
        std::optional<quarn::file::Path> given;
        std::string expected;
    };
    // No folder and an empty path mean the same: the child starts in the folder of the running
    // executable, not in the parent's current one.
    const Case cases[] = {
        {quarn::file::Path("/"), "/"},
        {std::nullopt, exeFolder},
        {quarn::file::Path(), exeFolder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        Process p = started({"/bin/pwd", "-P"}, {}, c.given);
        EXPECT_EQ(p.workingDirectory.fsPath().string(), c.expected);
        const auto line = p.readLine();
        ASSERT_TRUE(line.hasValue()) << line.error().what();
        // `pwd -P` prints the path with its links resolved, so the expected folder is resolved in
        // the same way.
        EXPECT_EQ(std::filesystem::path(line->std()), std::filesystem::canonical(c.expected));
    }
}

TEST(ChildProcess, MissingWorkingDirectoryFailsTheStart) {
    auto p = Process::create({"/bin/true"}, quarn::file::Path("/nonexistent/folder"), {});
    ASSERT_FALSE(p.hasValue());
    EXPECT_EQ(p.error().code(), sysCode(ENOENT));
    EXPECT_EQ(p.error().message(), "Failed to start process");
}

TEST(ChildProcess, DestructionEndsAndReapsARunningChild) {
    pid_t pid = 0;
    {
        // `exec` keeps the pid, so the number echoed by the shell is also that of the sleep.
        Process first = started(shell("echo $$; exec sleep 30"));
        pid = std::stoi(first.readLine().value().std());
        Process second = std::move(first); // the moved-from object must not touch the child
    }
    // Checked before the kill below, because a pid of 0 would address this process's own group.
    ASSERT_GT(pid, 0);
    errno = 0;
    // Signal 0 only asks whether the pid exists. A dead but unreaped child still counts as
    // existing, so ESRCH shows that it was reaped too.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH) << "the child still exists (running or unreaped)";
}

TEST(ChildProcess, JoinHonoursStopRequests) {
    struct Case {
        const char* name;
        bool requestedBeforeJoin;
    };
    for (const Case c : {Case{"requested before the join", true}, Case{"requested during the join", false}}) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> joining = false;
        // Written by the thread and read only after thread.join(), so it needs no lock.
        Error result;
        const auto before = std::chrono::steady_clock::now();
        quarn::async::Thread thread(
            "ProcJoin",
            [&] {
                Process p = started({"/bin/sleep", "30"});
                // Waits until the request is visible in this thread, so that join begins with it
                // already pending.
                if (c.requestedBeforeJoin) {
                    while (!quarn::async::stopRequested()) quarn::async::sleepFor(1ms);
                }
                joining = true;
                result = p.join();
            },
            std::stop_source());
        ASSERT_FALSE(thread.start().failed());
        if (!c.requestedBeforeJoin) {
            while (!joining) quarn::async::sleepFor(1ms);
        }
        thread.requestStop();
        EXPECT_FALSE(thread.join().failed());
        EXPECT_TRUE(result.is(Code::StopRequested));
        EXPECT_EQ(result.message(), "Process killed due to early stop request");
        // Well below the 30 seconds of the sleep, so the child was stopped and not waited for.
        EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
    }
}

TEST(ChildProcess, AWriteToAChildThatStoppedReadingEndsOnAStopRequest) {
    // The child lives on but never reads: the pipe fills and the write waits,
    // until the writing thread is asked to stop.
    std::atomic<bool> writing = false;
    Error result;
    // Stays empty if the wait in the thread times out, and the comparison with 137 (128 + 9) below
    // then fails.
    std::optional<int> childStatus;
    const auto before = std::chrono::steady_clock::now();
    quarn::async::Thread thread(
        "ProcWrite",
        [&] {
            Process p = started({"/bin/sleep", "30"});
            const std::string big(4 << 20, 'x');
            writing = true;
            result = p.write(bytesOf(big));
            // Killed and reaped by the write: its status is there without waiting.
            if (auto status = p.wait(quarn::time::Duration(0ms)); status.hasValue()) childStatus = *status;
        },
        std::stop_source());
    ASSERT_FALSE(thread.start().failed());
    while (!writing) quarn::async::sleepFor(1ms);
    // The flag is set just before the write; this pause gives the write time to fill the pipe and
    // block.
    quarn::async::sleepFor(50ms);
    thread.requestStop();
    EXPECT_FALSE(thread.join().failed());
    EXPECT_TRUE(result.is(Code::StopRequested)) << result.what();
    EXPECT_EQ(result.message(), "Process killed due to early stop request");
    EXPECT_EQ(childStatus, 128 + SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
}

TEST(ChildProcess, StopScopeReachesStop) {
    std::stop_source source;
    source.request_stop();
    const auto scope = quarn::async::pushStopScope(source.get_token(), "ProcStop");
    // The stop request is already made at this point, yet the start must succeed; it's stop that
    // reports the request.
    Process p = started({"/bin/sleep", "30"});
    const Error e = p.stop();
    EXPECT_TRUE(e.is(Code::StopRequested));
}

TEST(ChildProcess, StartIsLoggedUnderTheProcessTopic) {
    quarn::test::ScopedCapture capture;
    quarn::log::setTopic(quarn::log::Topic::Process, true);
    Process p = started({"/bin/sh", "-c", "exit 2"}, {}, quarn::file::Path("/"));
    const Error e = p.join();
    std::vector<std::string> messages;
    // Other topics may log into the same capture, so the positions checked below count records of
    // this topic only.
    for (const auto& r : capture.records()) {
        if (r.topic == quarn::log::Topic::Process) messages.push_back(r.message.std());
    }
    ASSERT_GE(messages.size(), 2u);
    // rfind with position 0 matches only at the very start of the message.
    EXPECT_EQ(messages[0].rfind("Start ", 0), 0u) << messages[0];
    EXPECT_NE(messages[0].find("/bin/sh"), std::string::npos) << messages[0];
    EXPECT_NE(messages[0].find("exit 2"), std::string::npos) << messages[0];
    EXPECT_EQ(messages[1], "Working directory /");
    EXPECT_EQ(e.location().line(), p.location.line());
}

TEST(ChildProcess, FfmpegEncodesFramesFromItsInput) {
    if (!std::filesystem::exists("/usr/bin/ffmpeg") || !std::filesystem::exists("/usr/bin/ffprobe"))
        GTEST_SKIP() << "ffmpeg is not installed";
    // The pid in the name keeps test runs at the same time from sharing a folder.
    const auto folder = std::filesystem::temp_directory_path() / ("ferrow-child-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto out = (folder / "out.mp4").string();

    Process encoder = started({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "rawvideo",
                               "-pix_fmt", "gray", "-s", "64x64", "-r", "10", "-i", "pipe:0", "-pix_fmt",
                               "yuv420p", out});
    // -nostdin only stops ffmpeg reading commands; the frames still come from pipe:0.
    std::string frame(64 * 64, '\0');
    // A gray frame takes one byte per pixel, 64 * 64 = 4096 bytes, as the size and format
    // arguments tell ffmpeg. Ten such writes are therefore ten frames, with brightness from 0 to
    // 180.
    for (int i = 0; i < 10; ++i) {
        std::fill(frame.begin(), frame.end(), static_cast<char>(i * 20));
        ASSERT_FALSE(encoder.write(bytesOf(frame)).failed());
    }
    // ffmpeg learns of the last frame by the end of its input; without the close, the join would
    // not return. The join also has to come before ffprobe, as the MP4 file is complete only when
    // the encoder has ended.
    ASSERT_FALSE(encoder.closeInput().failed());
    const Error encoded = encoder.join();
    ASSERT_FALSE(encoded.failed()) << encoded.what();

    Process probe = started({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                             "-show_entries", "stream=codec_type,width,height,nb_read_frames", "-of",
                             "default=noprint_wrappers=1", out});
    const auto lines = probe.readLines(10);
    EXPECT_FALSE(probe.join().failed());
    // Removed before the next ASSERT, which could leave the test early.
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(lines.hasValue()) << lines.error().what();
    const std::set<std::string> got(lines->begin(), lines->end());
    EXPECT_EQ(got, (std::set<std::string>{"codec_type=video", "width=64", "height=64", "nb_read_frames=10"}));
}

} // namespace
