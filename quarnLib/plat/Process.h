#pragma once
// quarn::plat::Process: an external program run as a child process.
//
// The child is started by absolute path with an argument list (no shell), in a
// process group of its own, with its standard input and output connected to
// pipes of this process and its standard error sent to /dev/null. It sees a
// minimal environment: PATH, LANG and TZ taken from this process when they are
// set, then the extra variables given (an extra of the same name wins). No other
// variable of this process reaches it, and it inherits no descriptor but 0, 1, 2.
//
// Typical use: create, write the input in pieces, closeInput, join. The
// destructor stops a child that still runs and reaps one that has ended.
//
// Every Error made here is logged under the topic Process (when enabled) and
// carries the creator's source location. System failures carry their errno value
// in std::system_category. A child ended by a signal reports the exit status
// 128 + the signal number, as a shell does.
//
// A Process is used by one thread at a time. None of the operations throws.

#include "quarnLib/error/Error.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/file/Path.h"
#include "quarnLib/io/Fd.h"
#include "quarnLib/memory/View.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/time/Duration.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <source_location>
#include <system_error>
#include <utility>
#include <vector>

namespace quarn::plat {

class Process {
public:
    using Environment = std::vector<std::pair<string::Str, string::Str>>;

    /// How long stop and the destructor give a child after SIGTERM before SIGKILL.
    static constexpr time::Duration defaultTerminateGrace{std::chrono::seconds(5)};

    /// Fills the members; does not start. `arguments` holds the program's absolute
    /// path first. Without a working folder (or with an empty one) the child starts
    /// in the folder of the running executable.
    Process(std::vector<string::Str> arguments, std::optional<file::Path> workingDirectory,
            Environment environment, std::source_location location = std::source_location::current());

    /// Builds a Process and starts it; returns start's Error when that fails.
    static ErrorOr<Process> create(std::vector<string::Str> arguments, std::optional<file::Path> workingDirectory,
                                   Environment environment,
                                   std::source_location location = std::source_location::current()) noexcept;

    Process(Process&& other) noexcept;
    /// Stops the child held (discarding the result), then takes over `other`'s.
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    /// Calls stop (result discarded) when a child was started and not yet reaped.
    ~Process();

    /// Spawns the child. Fails with "Failed to start process" and the system error
    /// (EINVAL for an empty argument list, a program path that is not absolute, a
    /// text holding a NUL byte or a variable name that is empty or holds '=';
    /// EALREADY when a child was already started).
    Error start() noexcept;

    /// Writes every byte of `bytes` to the child's standard input. An empty view
    /// writes nothing. A child that no longer reads gives EPIPE (never SIGPIPE).
    /// Past the deadline (setDeadline) the child is stopped: Timeout.
    Error write(memory::View<const unsigned char> bytes) noexcept;

    /// Closes the child's standard input so that it sees the end of its input.
    /// Closing it again succeeds.
    Error closeInput() noexcept;

    /// Waits for the child to end. A stop request (the calling thread's stop token
    /// or the global stop), seen before or during the wait, kills the child and
    /// gives StopRequested "Process killed due to early stop request". A non-zero
    /// exit status gives ProcessWait "Process returned non zero exit code of <n>".
    /// A child still running at the deadline (setDeadline) is stopped as stop()
    /// does (SIGTERM to its group, SIGKILL after the grace period) and gives
    /// Timeout "Process did not end before its deadline and was stopped".
    Error join() noexcept;

    /// Sets the point in time by which write and join must be done; none (the
    /// default) waits as long as the child runs. The deadline does not move.
    void setDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) noexcept {
        deadline_ = deadline;
    }

    /// Sends SIGTERM to the child's process group, then waits as join does; a
    /// child still running after the grace period gets SIGKILL. A child that has
    /// ended already is only reaped.
    Error stop() noexcept;

    /// Waits at most `limit` (whole milliseconds, truncated; less than zero counts
    /// as zero) and returns the exit status, or Timeout with an empty message while
    /// the child still runs. Stop requests are not watched.
    ErrorOr<int> wait(time::Duration limit) noexcept;

    /// The next line of the child's standard output, without its '\n' (a '\r'
    /// before it stays). The end of the output gives EPIPE; the partial line read
    /// before an error is dropped.
    ErrorOr<string::Str> readLine() noexcept;

    /// Up to `maxLines` lines. When the output ends after at least one line, the
    /// lines read so far; otherwise the read's Error.
    ErrorOr<std::vector<string::Str>> readLines(std::uint64_t maxLines) noexcept;

    /// The grace period of stop and the destructor (zero or less: SIGKILL at once).
    void setTerminateGrace(time::Duration grace) noexcept { terminateGrace_ = grace; }

    std::source_location location;
    file::Path workingDirectory;
    Environment environment;
    std::vector<string::Str> arguments;

private:
    enum class Waited { Exited, TimedOut, StopSeen };
    using Clock = std::chrono::steady_clock;

    /// Waits for the child until it is reaped, `deadline` passes or (with
    /// `watchStop`) a stop request is seen; system errors carry an empty message.
    ErrorOr<Waited> waitUntil(std::optional<Clock::time_point> deadline, bool watchStop) noexcept;
    /// Reaps the child without blocking; true once it has been reaped.
    ErrorOr<bool> tryReap() noexcept;
    /// SIGKILL to the child and its group, then a blocking reap.
    void killAndReap() noexcept;
    /// Kills the child and returns the StopRequested Error.
    Error stopRequestedError() noexcept;
    /// Stops the child (SIGTERM, the grace period, SIGKILL) and returns the
    /// Timeout Error of a missed deadline.
    Error deadlineError() noexcept;
    /// Success for exit status 0, else the ProcessWait Error.
    Error statusError() const noexcept;
    Error systemError(const std::error_code& code, string::Str message) const noexcept;
    bool running() const noexcept { return pid_ > 0 && !exitStatus_; }

    pid_t pid_ = -1;
    std::optional<int> exitStatus_;
    io::Fd input_;
    io::Fd output_;
    io::Fd pidFd_;
    time::Duration terminateGrace_ = defaultTerminateGrace;
    std::optional<Clock::time_point> deadline_;
};

} // namespace quarn::plat
