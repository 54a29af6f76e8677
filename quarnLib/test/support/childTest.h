#pragma once
// Runs one test of the running test program in a child process: for tests
// whose subject must end a process (a kill, a crash), the parent runs a
// disabled test as the child and judges its wait status and what it left.
//
//     TEST(Child, DISABLED_Crashes) { if (!std::getenv("WORK")) GTEST_SKIP(); ... }
//     const int status = quarn::test::runChildTest("Child.DISABLED_Crashes", "WORK", folder);
//     EXPECT_TRUE(WIFSIGNALED(status));
//
// A child that may never end (the subject of the test hangs) is given a limit
// after which it is killed: runChildTest(name, variable, value, 90s).

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

extern char** environ;

namespace quarn::test {

/// Runs the test `testName` (disabled ones too) of this program with
/// `variable`=`value` in its environment; its wait status, or -1 when it could
/// not be started. With a `limit`, a child still running then is killed with
/// SIGKILL (its status shows the signal).
inline int runChildTest(const std::string& testName, const std::string& variable, const std::string& value,
                        std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return -1;
    std::vector<std::string> args = {self.native(), "--gtest_filter=" + testName, "--gtest_also_run_disabled_tests"};
    std::vector<std::string> env = {variable + "=" + value};
    for (char** e = environ; *e != nullptr; ++e)
        if (!std::string_view(*e).starts_with(variable + "=")) env.emplace_back(*e);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    if (limit) {
        // The child's descriptor becomes readable when it ends.
        const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        int ready = -1;
        if (ended >= 0) {
            pollfd wait{.fd = ended, .events = POLLIN, .revents = 0};
            const auto until = std::chrono::steady_clock::now() + *limit;
            do {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
                ready = ::poll(&wait, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            } while (ready < 0 && errno == EINTR);
            ::close(ended);
        }
        if (ready == 0) ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return status;
}

} // namespace quarn::test
