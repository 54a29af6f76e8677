#pragma once
// strace attached to the test process itself: every thread it has, the threads
// and children it starts while traced, and the system calls named, written to
// a file with the paths and socket ends of their descriptors (-yy) and their
// byte strings in hexadecimal (-x: a string with any byte outside printable
// ASCII is written wholly as \xNN, up to 512 bytes).
//
//     quarn::test::SelfTrace trace(dir / "trace.txt", "fsync,write,sendto");
//     if (!trace.attached()) GTEST_SKIP() << "strace cannot trace this process: " << trace.why();
//     ... the calls to watch ...
//     trace.stop();                  // detaches; the file is complete
//     for (const auto& line : trace.lines()) ...
//
// Tracing needs ptrace: where the system forbids it (no strace, a ptrace
// policy, a sandbox), attached() is false and why() holds strace's words.
// Each line of the file is "<thread id> <call>(<arguments>) = <result>", or a
// call's start ("<unfinished ...>") and its end ("<... call resumed>") apart.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quarn::test {

class SelfTrace {
public:
    /// Starts strace on this process and waits (up to 30 s) until it traces
    /// every thread.
    SelfTrace(std::filesystem::path output, const std::string& calls) : output_(std::move(output)) {
        // Under a Yama policy a process may only trace its descendants unless
        // the tracee allows more; without Yama this fails harmlessly.
        ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
        const std::string errors = output_.string() + ".err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::vector<std::string> args = {"strace", "-I1", "-f", "-yy", "-x", "-s", "512", "-e", "trace=" + calls,
                                               "-o", output_.string(), "-p", std::to_string(::getpid())};
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // The test process may block or catch the stop signals (for a signal
        // thread of its own); strace starts with none blocked and each at its default.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigset_t stops;
        sigemptyset(&none);
        sigemptyset(&stops);
        for (const int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&stops, s);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &stops);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        const int spawned = ::posix_spawnp(&pid_, "strace", &actions, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            pid_ = -1;
            why_ = "strace cannot be started";
            return;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                why_ = readAll(errors);
                return;
            }
            if (allTraced()) {
                attached_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        why_ = "strace did not attach within 30 s";
        stop();
    }
    SelfTrace(const SelfTrace&) = delete;
    SelfTrace& operator=(const SelfTrace&) = delete;
    ~SelfTrace() { stop(); }

    bool attached() const { return attached_; }
    const std::string& why() const { return why_; }

    /// Detaches strace (it leaves every thread running) and waits for it to end.
    /// strace takes the stop signal at any time (-I1); one that has not ended
    /// after 20 s is killed, which detaches it too (the kernel's doing).
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 1000 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        ::prctl(PR_SET_PTRACER, 0, 0, 0, 0);
    }

    /// The lines of the trace file.
    std::vector<std::string> lines() const {
        std::vector<std::string> all;
        std::ifstream in(output_);
        for (std::string line; std::getline(in, line);) all.push_back(line);
        return all;
    }

private:
    static std::string readAll(const std::string& path) {
        std::ifstream in(path);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    /// True when every thread of this process has a tracer.
    static bool allTraced() {
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
            std::ifstream status(task.path() / "status");
            bool traced = false;
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("TracerPid:", 0) == 0) {
                    traced = std::stol(line.substr(10)) != 0;
                    break;
                }
            }
            if (!traced && std::filesystem::exists(task.path())) return false;
        }
        return !ec;
    }

    std::filesystem::path output_;
    pid_t pid_ = -1;
    bool attached_ = false;
    std::string why_;
};

} // namespace quarn::test
