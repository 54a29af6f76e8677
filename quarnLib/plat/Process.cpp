/*
 * Runs a child program in its own process group, with pipes on its standard input and output and
 * its standard error discarded. A successful start sets the pid, the pipe ends and, where the
 * kernel offers it, a process descriptor; writing, reading and waiting build on these. The waits
 * of join, stop, wait and the deadline handling go through waitUntil, which reaps by way of
 * tryReap, while killAndReap is the forced end. The exit status is stored once and answers later
 * waits. A stop request seen by write, join or stop kills the child, and so does a passed deadline
 * if SIGTERM does not end it within the grace time.
 */
#include "quarnLib/plat/Process.h"

#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/async/StopWake.h"
#include "quarnLib/async/currentStop.h"
#include "quarnLib/async/Thread.h"
#include "quarnLib/async/currentThread.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/error/ignore.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/log/write.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/util/numCast.h"
#include "quarnLib/plat/env.h"
#include "quarnLib/string/toMessage.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <system_error>

namespace quarn::plat {

namespace {

using Clock = std::chrono::steady_clock;
using io::Fd;

/// How often a wait that watches the stop token looks at it when no stop
/// notification could be set up (no eventfd).
constexpr auto stopPollInterval = std::chrono::milliseconds(20);
/// How often a wait polls the child when no process descriptor is available.
constexpr auto reapPollInterval = std::chrono::milliseconds(5);

/// Variables of this process that a child sees.
constexpr string::StrView inheritedVariables[] = {"PATH", "LANG", "TZ"};

/// The folder of the running executable.
file::Path executableFolder() {
    // The running application's own path comes first, and the /proc link is read only without one.
    // A link that cannot be read leaves the path empty instead of throwing, and
    // SpawnSetup::prepare then adds no change of folder.
    std::filesystem::path run;
    if (const auto* app = Quarn::LibApp::running()) {
        run = app->runPath();
    } else {
        std::error_code ec;
        run = std::filesystem::read_symlink("/proc/self/exe", ec);
    }
    return file::Path(run.parent_path());
}

bool holdsNul(string::StrView text) noexcept { return text.find('\0') != string::StrView::npos; }

/// Moves a descriptor above 2, so that the child's dup2 onto 0, 1 or 2 never
/// meets a descriptor that already has that number.
int raiseAboveStdio(Fd& fd) noexcept {
    // A new pipe gets the lowest free numbers, so a program that runs with descriptor 0 closed can
    // be handed 0 here. Duplicating from 3 upwards moves it out of the way, and the CLOEXEC
    // variant keeps the flag that a plain duplicate would lose.
    if (fd.get() > 2) return 0;
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return errno;
    fd = Fd(moved);
    return 0;
}

/// A pipe whose both ends are close-on-exec and above 2: [0] read, [1] write.
int makePipe(Fd (&ends)[2]) noexcept {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    ends[0] = Fd(fds[0]);
    ends[1] = Fd(fds[1]);
    if (const int err = raiseAboveStdio(ends[0])) return err;
    return raiseAboveStdio(ends[1]);
}

// Folds a wait status into one number the way shells do: an exit with 3 gives 3, a death by
// SIGTERM (15) gives 143 and one by SIGKILL (9) gives 137. A program that itself exits with 143
// therefore looks the same as one ended by SIGTERM.
int statusOf(int waitStatus) noexcept {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return 128;
}

/// The spawn attributes and file actions, released when the object ends.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    // Each flag is set only after its init call has succeeded, because destroying an attribute or
    // action object that was never initialised is undefined. If prepare gives up halfway, the
    // destructor releases just what exists.
    bool haveActions = false;
    bool haveAttributes = false;

    SpawnSetup() = default;
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        if (haveActions) posix_spawn_file_actions_destroy(&actions);
        if (haveAttributes) posix_spawnattr_destroy(&attributes);
    }

    /// Returns 0 or an errno value.
    int prepare(int stdinRead, int stdoutWrite, const std::filesystem::path& folder) noexcept {
        if (const int err = posix_spawn_file_actions_init(&actions)) return err;
        haveActions = true;
        if (const int err = posix_spawnattr_init(&attributes)) return err;
        haveAttributes = true;

        // The child carries out the file actions in the order they are added, so the pipe ends
        // must be put on 0 and 1 before everything from 3 upwards is closed. The copies made by
        // dup2 do not inherit close-on-exec and survive the start of the program, while the
        // originals above 2 go away.
        if (const int err = posix_spawn_file_actions_adddup2(&actions, stdinRead, 0)) return err;
        if (const int err = posix_spawn_file_actions_adddup2(&actions, stdoutWrite, 1)) return err;
        if (const int err = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0)) return err;
        // The change of folder happens in the child alone; the current directory of this process,
        // which all its threads share, stays as it is.
        if (!folder.empty()) {
            if (const int err = posix_spawn_file_actions_addchdir_np(&actions, folder.c_str())) return err;
        }
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
        // Descriptors opened without close-on-exec by code outside our control.
        if (const int err = posix_spawn_file_actions_addclosefrom_np(&actions, 3)) return err;
#endif

        // Own process group; no blocked signals and default dispositions, whatever
        // this process has set up for its own signal handling.
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        // Group 0 means a new group whose number is the child's own pid. Every kill(-pid_, ...) in
        // this class relies on that to reach the child together with the descendants that stayed
        // in its group.
        if (const int err = posix_spawnattr_setpgroup(&attributes, 0)) return err;
        if (const int err = posix_spawnattr_setsigmask(&attributes, &none)) return err;
        if (const int err = posix_spawnattr_setsigdefault(&attributes, &all)) return err;
        // The setters above only store values; without the matching flag each of them would be
        // ignored.
        return posix_spawnattr_setflags(&attributes,
                                        POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
};

/// Blocks SIGPIPE on the calling thread while it lives, so that writing to a pipe
/// whose reader has gone gives EPIPE instead of ending the program. A SIGPIPE
/// raised meanwhile is consumed unless one was pending already.
class SigpipeGuard {
public:
    SigpipeGuard() noexcept {
        sigemptyset(&pipeSet_);
        sigaddset(&pipeSet_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        // Looked up before SIGPIPE is blocked and before any write, so that a signal which was
        // already waiting for someone else is not swallowed by the destructor.
        if (sigpending(&pending) == 0) wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipeSet_, &previous_);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;
    ~SigpipeGuard() {
        // The signal has to be taken while it is still blocked: restoring the mask first would
        // deliver it and could end the program. The zero timeout makes this a check that does not
        // wait, and EINTR only repeats it.
        if (raised_ && !wasPending_) {
            const timespec zero{};
            while (sigtimedwait(&pipeSet_, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    // Called by write when it gets EPIPE, the sign that the kernel has also sent this thread a
    // SIGPIPE.
    void raised() noexcept { raised_ = true; }

private:
    sigset_t pipeSet_;
    sigset_t previous_;
    bool wasPending_ = false;
    bool raised_ = false;
};

} // namespace

// Only stores the settings; no child exists until start. A missing and an empty working directory
// both mean the folder of the executable.
Process::Process(std::vector<string::Str> arguments_, std::optional<file::Path> workingDirectory_,
                 Environment environment_, std::source_location location_)
    : location(location_),
      workingDirectory(workingDirectory_ && !workingDirectory_->empty() ? std::move(*workingDirectory_)
                                                                        : executableFolder()),
      environment(std::move(environment_)),
      arguments(std::move(arguments_)) {}

// Constructs and starts in one step, so a caller gets either a started Process or the error of the
// start. Exceptions, such as a failed allocation while the environment is built, are turned into
// an Error by guarded.
ErrorOr<Process> Process::create(std::vector<string::Str> arguments, std::optional<file::Path> workingDirectory,
                                 Environment environment, std::source_location location) noexcept {
    return guarded([&]() -> ErrorOr<Process> {
        Process process(std::move(arguments), std::move(workingDirectory), std::move(environment), location);
        if (Error e = process.start()) return e;
        return process;
    }, location);
}

// The source gives up its child: with pid_ at -1 its join, stop and wait answer ECHILD instead of
// acting on a process that now belongs to this object. The exit status is exchanged rather than
// moved, because moving from an optional leaves it holding a value.
Process::Process(Process&& other) noexcept
    : location(other.location),
      workingDirectory(std::move(other.workingDirectory)),
      environment(std::move(other.environment)),
      arguments(std::move(other.arguments)),
      pid_(std::exchange(other.pid_, -1)),
      exitStatus_(std::exchange(other.exitStatus_, std::nullopt)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      pidFd_(std::move(other.pidFd_)),
      terminateGrace_(other.terminateGrace_),
      deadline_(other.deadline_) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this == &other) return *this;
    // The old child must be dealt with before pid_ is overwritten, since nothing could signal or
    // reap it afterwards. This can block for the grace time of stop.
    if (running()) ignore(stop(), "the outcome of the replaced child is not wanted");
    location = other.location;
    workingDirectory = std::move(other.workingDirectory);
    environment = std::move(other.environment);
    arguments = std::move(other.arguments);
    pid_ = std::exchange(other.pid_, -1);
    exitStatus_ = std::exchange(other.exitStatus_, std::nullopt);
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
    pidFd_ = std::move(other.pidFd_);
    terminateGrace_ = other.terminateGrace_;
    deadline_ = other.deadline_;
    return *this;
}

// Can block like stop: the child gets SIGTERM and the grace time before it is killed. Callers who
// care about the result must call join or stop themselves beforehand.
Process::~Process() {
    if (running()) ignore(stop(), "a destroyed Process has no one left to hand the outcome to");
}

// The error carries the location given at construction, so it points to the code that created the
// Process and not to a line in here.
Error Process::systemError(const std::error_code& code, string::Str message) const noexcept {
    return Error(code, std::move(message), log::Selector(log::Topic::Process), location);
}

Error Process::start() noexcept {
    return guarded([&]() -> Error {
        QUARN_LOG_AT(log::Topic::Process, location, "Start", arguments);
        QUARN_LOG_AT(log::Topic::Process, location, "Working directory", workingDirectory);

        const auto failed = [this](int err) {
            return systemError(error::systemCode(err), "Failed to start process");
        };
        // Reaping leaves pid_ set, so an object that has started a child once refuses another
        // start, even after that child has ended.
        if (pid_ > 0) return failed(EALREADY);
        // posix_spawn does not search PATH, and the child changes its folder before the program is
        // loaded, so a relative name would be resolved against the new folder.
        if (arguments.empty() || !arguments.front().starts_with('/')) return failed(EINVAL);
        // The arguments are handed over as C strings, and a NUL inside one would silently cut it
        // short.
        if (std::any_of(arguments.begin(), arguments.end(), [](const auto& a) { return holdsNul(a); }))
            return failed(EINVAL);

        // The environment: the inherited few, then the extras; a later entry of the
        // same name replaces an earlier one.
        std::vector<std::pair<string::Str, string::Str>> variables;
        // Erasing before appending keeps names unique: if PATH is inherited and also given in the
        // environment, only the given value remains, now at the end of the list.
        const auto add = [&variables](string::StrView name, string::StrView value) {
            std::erase_if(variables, [name](const auto& v) { return v.first == name; });
            variables.emplace_back(string::Str(name), string::Str(value));
        };
        for (const auto name : inheritedVariables) {
            if (auto value = getEnv(name)) add(name, *value);
        }
        for (const auto& [name, value] : environment) {
            // A "=" in a name would shift the border between name and value: the name "A=B" with
            // the value "c" becomes "A=B=c", which the child reads as A with the value "B=c".
            if (name.empty() || name.find('=') != string::Str::npos || holdsNul(name) || holdsNul(value))
                return failed(EINVAL);
            add(name, value);
        }
        // The pointers in envp lead into these strings, so they are taken only once the vector is
        // complete, and it has to live until posix_spawn returns.
        std::vector<std::string> envTexts;
        envTexts.reserve(variables.size());
        for (const auto& [name, value] : variables) envTexts.push_back(name.std() + "=" + value.std());

        // Points into the buffers of the arguments member, which must not change before the spawn.
        // The closing null pointer marks the end of the list, as it does for envp.
        std::vector<char*> argv;
        argv.reserve(arguments.size() + 1);
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        envp.reserve(envTexts.size() + 1);
        for (auto& e : envTexts) envp.push_back(e.data());
        envp.push_back(nullptr);

        // The child reads from inPipe[0] and writes to outPipe[1]. Those two stay in the local
        // arrays and are not kept in the object: a write end of the output pipe still open in this
        // process would stop readLine from ever seeing the end of the output.
        Fd inPipe[2];
        Fd outPipe[2];
        if (const int err = makePipe(inPipe)) return failed(err);
        if (const int err = makePipe(outPipe)) return failed(err);

        SpawnSetup setup;
        if (const int err = setup.prepare(inPipe[0].get(), outPipe[1].get(), workingDirectory.fsPath()))
            return failed(err);

        pid_t pid = -1;
        // posix_spawn returns the error number itself and does not report through errno.
        if (const int err = posix_spawn(&pid, argv.front(), &setup.actions, &setup.attributes, argv.data(),
                                        envp.data()))
            return failed(err);

        // The members are touched only after the spawn has succeeded, so a failed start leaves the
        // object without a child and start may be called again.
        pid_ = pid;
        exitStatus_.reset();
        input_ = std::move(inPipe[1]);
        // Our end only (the child's end is another open file): writes wait in poll.
        // Should it fail, the pipe stays blocking and writes still arrive.
        if (const int flags = ::fcntl(input_.get(), F_GETFL); flags >= 0)
            (void)::fcntl(input_.get(), F_SETFL, flags | O_NONBLOCK);
        output_ = std::move(outPipe[0]);
        // Lets the waits sleep until the child ends; without it they poll.
        const long pidFd = ::syscall(SYS_pidfd_open, pid, 0);
        pidFd_ = Fd(pidFd >= 0 ? static_cast<int>(pidFd) : -1);
        return Error();
    }, location);
}

// Returns success only when every byte has gone into the pipe, which does not mean that the child
// has read them. On an error part of the bytes may already have been delivered. Empty input
// succeeds even when the input is closed.
Error Process::write(memory::View<const unsigned char> bytes) noexcept {
    if (bytes.size() == 0) return Error();
    if (!input_.valid()) return systemError(error::systemCode(EBADF), {});
    SigpipeGuard guard;
    const auto* next = bytes.data();
    std::uint64_t left = bytes.size();
    // The input pipe is non-blocking on our side: a child that stops reading
    // without ending leaves the writer in poll, where a stop request reaches it.
    std::optional<async::StopWake> stopWake;
    bool stopWakes = false;
    while (left > 0) {
        const ssize_t n = ::write(input_.get(), next, left);
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            if (err == EAGAIN) {
                // The pipe is full. A stop request goes before the deadline, and both are looked
                // at again after each wake-up, because poll returning does not tell by itself
                // which of them has come.
                if (async::currentStopWanted()) return stopRequestedError();
                if (deadline_ && Clock::now() >= *deadline_) return deadlineError();
                if (!stopWake) {
                    stopWake.emplace();
                    stopWakes = async::bindCurrentStops(*stopWake);
                }
                // -1 sleeps without limit, which is allowed only if a stop can wake the poll;
                // otherwise it ends after 20 ms to look at the stop tokens.
                int timeoutMs = stopWakes ? -1 : static_cast<int>(stopPollInterval.count());
                if (deadline_) {
                    // Rounding up matters: 0.4 ms left would otherwise become a timeout of 0 and
                    // make the loop spin until the deadline. The cap of 1,000,000 ms keeps the
                    // value inside an int, and a longer wait simply goes round again.
                    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
                    const int capped = static_cast<int>(std::clamp<long long>(left, 0, 1000 * 1000));
                    timeoutMs = timeoutMs < 0 ? capped : std::min(timeoutMs, capped);
                }
                // poll skips an entry with a negative descriptor, so the second one does nothing
                // when no stop can wake it. A child that closes its input also ends the poll, and
                // the next write then reports EPIPE.
                pollfd p[2] = {{input_.get(), POLLOUT, 0}, {stopWakes ? stopWake->fd() : -1, POLLIN, 0}};
                if (::poll(p, 2, timeoutMs) < 0 && errno != EINTR)
                    return systemError(error::systemCode(errno), {});
                continue;
            }
            // Tells the guard that there is a SIGPIPE to consume before the old signal mask comes
            // back.
            if (err == EPIPE) guard.raised();
            return systemError(error::systemCode(err), {});
        }
        // A pipe may take only part of the bytes; the loop goes on with the rest.
        next += n;
        left -= static_cast<std::uint64_t>(n);
    }
    return Error();
}

// Lets a child that reads until the end of its input finish. EINTR counts as success because Linux
// has released the descriptor by then, and a second close could hit a number already reused.
Error Process::closeInput() noexcept {
    if (const int err = input_.close(); err != 0 && err != EINTR) return systemError(error::systemCode(err), {});
    return Error();
}

ErrorOr<bool> Process::tryReap() noexcept {
    // A reaped child must not be waited for again: its pid is free, and the kernel may have given
    // it to another process.
    if (exitStatus_) return true;
    for (;;) {
        int status = 0;
        // pid_ must be above 0 here, since waitpid with -1 would take any child of the program.
        // The callers of waitUntil check this first. A result of 0 means that the child is still
        // running.
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exitStatus_ = statusOf(status);
            pidFd_.close();
            return true;
        }
        if (r == 0) return false;
        if (errno != EINTR) return systemError(error::systemCode(errno), {});
    }
}

// Sends SIGKILL to the group and then to the child itself, which is still reached if it has moved
// to another group. The waitpid that follows blocks until the child is gone. Only the child is
// reaped here, not its descendants.
void Process::killAndReap() noexcept {
    if (!running()) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    // A child that ended just before the signal keeps its real status. If waitpid fails, 128 + 9 =
    // 137 is stored, so that the object still counts its child as ended.
    exitStatus_ = r == pid_ ? statusOf(status) : 128 + SIGKILL;
    pidFd_.close();
}

// Reports the first of three events and leaves the reaction to the caller; neither a stop nor a
// timeout ends the child here. A missing deadline means no limit, and without watchStop the stop
// tokens are not looked at.
ErrorOr<Process::Waited> Process::waitUntil(std::optional<Clock::time_point> deadline, bool watchStop) noexcept {
    // With a process descriptor the wait sleeps until the child ends, a stop is
    // requested or the deadline comes; without one it naps and looks again.
    // Without every binding the wait falls back to looking at the tokens.
    std::optional<async::StopWake> stopWake;
    // Only the poll on the process descriptor can be woken by a stop; the napping branch looks at
    // the tokens itself, so it needs no binding.
    if (watchStop && pidFd_.valid()) stopWake.emplace();
    const bool stopWakes = stopWake && async::bindCurrentStops(*stopWake);
    for (;;) {
        // The child is checked before the stop and the deadline, so one that has already ended is
        // reported as exited even when the deadline has passed.
        auto reaped = tryReap();
        if (!reaped.hasValue()) return std::move(reaped).error();
        if (*reaped) return Waited::Exited;
        if (watchStop && async::currentStopWanted()) return Waited::StopSeen;

        // The longest sleep allowed in this round, empty for no limit. With 7 ms to the deadline
        // and stop polling at 20 ms it becomes 7 ms.
        std::optional<Clock::duration> slice;
        if (watchStop && !stopWakes) slice = stopPollInterval;
        if (deadline) {
            const auto remaining = *deadline - Clock::now();
            if (remaining <= Clock::duration::zero()) return Waited::TimedOut;
            slice = slice ? std::min(*slice, remaining) : remaining;
        }
        if (pidFd_.valid()) {
            int timeoutMs = -1;
            if (slice) {
                // Rounded up like the timeout in write, so that less than a millisecond does not
                // turn into a busy loop; the cap again only adds another round.
                const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*slice).count();
                timeoutMs = static_cast<int>(std::min<long long>(ms, 1000 * 1000));
            }
            pollfd p[2] = {{pidFd_.get(), POLLIN, 0}, {stopWakes ? stopWake->fd() : -1, POLLIN, 0}};
            if (::poll(p, 2, timeoutMs) < 0 && errno != EINTR) return systemError(error::systemCode(errno), {});
        } else {
            // Nothing can announce the end of the child here, so the nap is at most 5 ms, and
            // shorter when the deadline is nearer.
            const auto nap = slice ? std::min<Clock::duration>(*slice, reapPollInterval) : reapPollInterval;
            async::sleepFor(time::Duration(nap));
        }
    }
}

// Needs a stored exit status, so it may follow only a wait that gave Waited::Exited. A death by
// signal is an error too, with codes such as 143.
Error Process::statusError() const noexcept {
    if (*exitStatus_ == 0) return Error();
    return makeError(error::Code::ProcessWait, toMessage("Process returned non zero exit code of", *exitStatus_),
                     log::Selector(log::Topic::Process), location);
}

// A requested stop gets no grace time: the child is killed at once with SIGKILL and reaped before
// the error is returned.
Error Process::stopRequestedError() noexcept {
    killAndReap();
    return makeError(error::Code::StopRequested, "Process killed due to early stop request",
                     log::Selector(log::Topic::Process), location);
}

Error Process::deadlineError() noexcept {
    if (running()) {
        ::kill(-pid_, SIGTERM);
        // The stop tokens are left out on purpose of this wait (false), so a stop request does not
        // shorten the grace time. If the wait fails or runs out, killAndReap ends the child, and
        // in each case the caller gets the Timeout error, whatever the exit status.
        auto waited = waitUntil(Clock::now() + terminateGrace_.chrono(), false);
        if (!waited.hasValue() || *waited != Waited::Exited) killAndReap();
    }
    return makeError(error::Code::Timeout, "Process did not end before its deadline and was stopped",
                     log::Selector(log::Topic::Process), location);
}

// Waits until the child ends, a stop is requested or deadline_ comes. The stop is checked first,
// so a pending request wins even over a child that has already exited. Joining again after the end
// gives the stored status again.
Error Process::join() noexcept {
    if (async::currentStopWanted()) return stopRequestedError();
    if (pid_ <= 0) return systemError(error::systemCode(ECHILD), "Failed to wait for process");
    auto waited = waitUntil(deadline_, true);
    if (!waited.hasValue()) return systemError(waited.error().code(), "Failed to wait for process");
    if (*waited == Waited::StopSeen) return stopRequestedError();
    if (*waited == Waited::TimedOut) return deadlineError();
    return statusError();
}

Error Process::stop() noexcept {
    // ESRCH only says that the group has no process left; the wait below still has to collect the
    // status.
    if (running() && ::kill(-pid_, SIGTERM) != 0 && errno != ESRCH)
        return systemError(error::systemCode(errno), "Failed to terminate process");
    if (async::currentStopWanted()) return stopRequestedError();
    if (pid_ <= 0) return systemError(error::systemCode(ECHILD), "Failed to wait for process");

    // The child has the grace time to end by itself. One that dies from SIGTERM yields the error
    // for exit code 143; success needs a child that handles the signal and exits with 0.
    auto waited = waitUntil(Clock::now() + terminateGrace_.chrono(), true);
    if (waited.hasValue() && *waited == Waited::TimedOut) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        // No time limit is needed now, since SIGKILL cannot be caught or ignored, but a stop
        // request can still end this wait.
        waited = waitUntil(std::nullopt, true);
    }
    if (!waited.hasValue()) return systemError(waited.error().code(), "Failed to wait for process");
    if (*waited == Waited::StopSeen) return stopRequestedError();
    return statusError();
}

// Unlike join, this does not treat a non-zero exit code as an error, ignores stop requests and
// deadline_, and leaves the child running after a timeout, so it can be called repeatedly.
ErrorOr<int> Process::wait(time::Duration limit) noexcept {
    // A negative limit becomes 0, which still makes one check: a child that has already ended
    // gives its status and not a timeout.
    const int ms = std::max(0, numCast<int>(static_cast<long double>(limit.count()) / 1e6L));
    if (pid_ <= 0) return systemError(error::systemCode(ECHILD), {});
    auto waited = waitUntil(Clock::now() + std::chrono::milliseconds(ms), false);
    if (!waited.hasValue()) return systemError(waited.error().code(), {});
    if (*waited == Waited::TimedOut)
        return makeError(error::Code::Timeout, {}, log::Selector(log::Topic::Process), location);
    return *exitStatus_;
}

// Returns the text before the next newline, without it; an empty line gives an empty text, and a
// carriage return stays in the line.
ErrorOr<string::Str> Process::readLine() noexcept {
    return guarded([&]() -> ErrorOr<string::Str> {
        if (!output_.valid()) return systemError(error::systemCode(EBADF), {});
        string::Str line;
        for (;;) {
            char c = 0;
            // Reads single bytes so that nothing after the newline is taken from the pipe. That
            // way no leftover has to be kept between calls, at the price of one system call per
            // byte.
            const ssize_t n = ::read(output_.get(), &c, 1);
            if (n < 0) {
                if (errno == EINTR) continue;
                return systemError(error::systemCode(errno), {});
            }
            // The end of the output: the child closed it.
            if (n == 0) return systemError(error::systemCode(EPIPE), {});
            if (c == '\n') return line;
            line.push_back(c);
        }
    }, location);
}

// Collects up to maxLines lines; 0 returns an empty list without reading.
ErrorOr<std::vector<string::Str>> Process::readLines(std::uint64_t maxLines) noexcept {
    return guarded([&]() -> ErrorOr<std::vector<string::Str>> {
        std::vector<string::Str> lines;
        while (lines.size() < maxLines) {
            auto line = readLine();
            if (!line.hasValue()) {
                // The end of the output is an error only if no line came before it. With a limit
                // of 10 and a child that writes three lines and ends, the first call returns those
                // three and the next one the broken pipe error. Other errors are returned at once,
                // without the lines read so far.
                if (line.error().code() == std::errc::broken_pipe && !lines.empty()) return lines;
                return std::move(line).error();
            }
            lines.push_back(std::move(*line));
        }
        return lines;
    }, location);
}

} // namespace quarn::plat
