/*
 * Installs, starts, stops and removes a systemd unit by writing its file and running systemctl.
 * The public functions check elevation and then the name before they touch the unit. Commands that
 * must succeed go through control, which requires exit status 0, while states are read through
 * queryState, which goes by the printed word. Start and stop merely queue a job and then poll with
 * waitWhile, so their success rests on the state seen and not on systemctl having accepted the
 * job. Nothing is remembered between calls: the unit file and the service manager hold the state.
 */
#include "quarnLib/plat/service/serviceControl.h"

#include "quarnLib/error/guard.h"
#include "quarnLib/error/ignore.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/file/writeFile.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/plat/Process.h"
#include "quarnLib/plat/service/ServiceState.h"
#include "quarnLib/plat/service/unitFile.h"
#include "quarnLib/plat/systemError.h"
#include "quarnLib/string/toMessage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <source_location>
#include <thread>
#include <utility>

namespace quarn::plat {

namespace {

// Shared by startService, where each attempt sends a new start, and stopService, where the stop is
// sent once and each pass only checks again.
constexpr int maxAttempts = 5;
// Limits one waitWhile call, not a whole start or stop: at the default one-second interval that is
// about 90 seconds of pauses, plus the time the is-active runs take.
constexpr int maxPendingChecks = 90;
const log::Selector progress = std::pair(log::Level::Info, log::Topic::PlatService);
const log::Selector warning = std::pair(log::Level::Warn, log::Topic::PlatService);

template <class... Args>
void logProgress(const Args&... args) {
    QUARN_LOG(progress, args...);
}

bool isElevated(const ServiceControlOptions& options) {
    return options.isElevated ? options.isElevated() : ::geteuid() == 0;
}

void pause(const ServiceControlOptions& options) { std::this_thread::sleep_for(options.checkInterval.chrono()); }

// The suffix is added whatever the name holds: "web" gives "web.service" and "web.socket" gives
// "web.socket.service". Dependencies follow another rule, in makeUnitFile.
string::Str unitName(string::StrView name) { return string::Str(name) + ".service"; }

// The name must have passed isValidServiceName, which admits no "/"; that keeps the resulting path
// directly inside the unit folder.
file::Path unitPath(string::StrView name, const ServiceControlOptions& options) {
    return options.unitFolder / unitName(name);
}

Error invalidName(string::StrView name, const std::source_location& location) {
    return makeError(error::Code::InvalidParam, toMessage("Invalid service name", name), std::nullopt, location);
}

/// The service manager is there: the unit folder and the control program exist.
Error openManager(const ServiceControlOptions& options, const std::source_location& location) {
    struct stat st {};
    if (::stat(options.unitFolder.fsPath().c_str(), &st) != 0)
        return makeSystemError(errno, "OpenSCManager failed", std::nullopt, location);
    if (!S_ISDIR(st.st_mode)) return makeSystemError(ENOTDIR, "OpenSCManager failed", std::nullopt, location);
    // A relative path would be looked up from the current directory, so it is refused even if it
    // happens to name an executable there.
    if (!options.systemctl.fsPath().is_absolute())
        return makeSystemError(EINVAL, "OpenSCManager failed", std::nullopt, location);
    if (::access(options.systemctl.fsPath().c_str(), X_OK) != 0)
        return makeSystemError(errno, "OpenSCManager failed", std::nullopt, location);
    return Error();
}

/// The service exists: its unit file is there.
Error openService(string::StrView name, const ServiceControlOptions& options, const std::source_location& location) {
    logProgress("Open service", name);
    struct stat st {};
    // lstat does not follow links, so a unit file that is a dangling link still counts as present.
    // The errno stays in the error because uninstallService compares it with ENOENT.
    if (::lstat(unitPath(name, options).fsPath().c_str(), &st) != 0)
        return makeSystemError(errno, "OpenService failed", std::nullopt, location);
    return Error();
}

// A nonzero exit status is a result and not an Error, so a caller that needs success has to test
// both hasValue and status.
struct CommandResult {
    int status = -1;
    string::Str firstLine;
};

/// Runs systemctl with `arguments`; its exit status and the first line it printed.
ErrorOr<CommandResult> systemctl(const ServiceControlOptions& options, std::vector<string::Str> arguments) {
    // The program's own path goes first, since Process::create gets a single list for the program
    // and its arguments.
    arguments.insert(arguments.begin(), string::Str(options.systemctl.fsPath().native()));
    auto process = Process::create(std::move(arguments), std::nullopt, {});
    if (!process.hasValue()) return process.error();
    Process& child = process.value();
    auto status = child.wait(options.commandTimeout);
    if (!status.hasValue()) {
        // A wait that failed, for instance by running past commandTimeout, can leave the child
        // running, so it is stopped before returning.
        ignore(child.stop(), "the failed wait is the error to report");
        return status.error();
    }
    CommandResult result;
    // Output that cannot be read leaves firstLine empty without failing the command; queryState
    // then falls back to its last state.
    result.status = status.value();
    // The child has ended: what it printed is in the pipe already.
    if (auto line = child.readLine(); line.hasValue()) result.firstLine = std::move(line.value());
    return result;
}

/// The unit's state, or `last` when it cannot be read.
ServiceState queryState(string::StrView name, const ServiceControlOptions& options, ServiceState last) {
    // The exit status is deliberately not tested: is-active exits with a nonzero status for a unit
    // that is not active, yet still prints a usable word such as "inactive".
    auto result = systemctl(options, {"is-active", unitName(name)});
    if (!result.hasValue()) return last;
    const ServiceState state = serviceStateFromActiveState(result.value().firstLine);
    // Keeping the last state stops one bad reading from ending a wait: if the unit was StopPending
    // and the next word is empty, the answer is StopPending again.
    return state == ServiceState::Unknown ? last : state;
}

/// Checks again, one interval apart, while the unit is in `pending`.
ServiceState waitWhile(ServiceState pending, ServiceState state, string::StrView name,
                       const ServiceControlOptions& options) {
    // Ends at the first state other than `pending` or when the checks run out, so the result can
    // still be `pending` and the caller has to compare it. A state that differs from `pending` on
    // entry returns at once without a pause.
    for (int check = 0; state == pending && check < maxPendingChecks; ++check) {
        pause(options);
        state = queryState(name, options, state);
    }
    return state;
}

/// Runs systemctl; an Error of `code` with `message` unless it exits with 0.
Error control(const ServiceControlOptions& options, std::vector<string::Str> arguments, error::Code code,
              string::StrView message, const std::source_location& location) {
    auto result = systemctl(options, std::move(arguments));
    if (result.hasValue() && result.value().status == 0) return Error();
    // The returned error is the same whether systemctl could not be run or exited with a nonzero
    // status; the underlying cause of the first case survives only in this log entry.
    if (!result.hasValue()) QUARN_LOG(warning, message, result.error());
    return makeError(code, string::Str(message), std::nullopt, location);
}

} // namespace

// Builds and validates the complete unit text before looking at the unit folder, so bad input
// leaves the disk untouched. After the file is written there is no rollback: if the reload or the
// enable fails, a repeated install stops at EEXIST until the file is removed.
Error installService(string::StrView name, string::StrView displayName, string::StrView description,
                     const file::Path& executable, const std::vector<string::Str>& arguments,
                     ServiceStartType startType, const std::vector<string::Str>& dependencies,
                     const ServiceControlOptions& options) noexcept {
    // Captured outside the lambda so that the errors carry this function's name and not that of
    // the lambda's call operator.
    const auto here = std::source_location::current();
    return guarded([&]() -> Error {
        if (!isElevated(options)) return makeError(error::Code::ElevationRequired, "");
        if (!isValidServiceName(name)) return invalidName(name, here);
        // Needed here for the log entry below; makeUnitFile derives the same command line again
        // from the same executable and arguments.
        const auto command = unitCommandLine(executable, arguments);
        if (!command.hasValue()) return command.error();
        const auto text = makeUnitFile(
            {string::Str(displayName), string::Str(description), executable, arguments, dependencies});
        if (!text.hasValue()) return text.error();
        if (Error e = openManager(options, here); e.failed()) return e;

        logProgress("Creating service", command.value());
        const file::Path path = unitPath(name, options);
        struct stat st {};
        if (::lstat(path.fsPath().c_str(), &st) == 0)
            return makeSystemError(EEXIST, "CreateService failed", std::nullopt, here);
        // Only a system-category code holds an errno value that can be passed on: EACCES stays
        // EACCES, while a code of another category is reported as EIO.
        if (Error e = file::writeFileAtomic(path.fsPath(), text.value(), 0644); e.failed())
            return makeSystemError(e.code().category() == std::system_category() ? e.code().value() : EIO,
                                   "CreateService failed", std::nullopt, here);
        if (Error e = control(options, {"daemon-reload"}, error::Code::ServiceControl, "CreateService failed", here);
            e.failed())
            return e;
        // The unit text has its [Install] section for either start type, but it takes effect only
        // through enable. Demand therefore ends after the reload.
        if (startType == ServiceStartType::Auto) {
            if (Error e = control(options, {"enable", unitName(name)}, error::Code::ServiceControl,
                                  "CreateService failed", here);
                e.failed())
                return e;
        }
        logProgress(name, "is installed");
        return Error();
    });
}

// Each attempt reads the state, queues a start, pauses, and then waits for as long as the unit is
// activating. A refused start returns immediately; only an unconfirmed one is tried again.
Error startService(string::StrView name, const ServiceControlOptions& options) noexcept {
    const auto here = std::source_location::current();
    return guarded([&]() -> Error {
        if (!isElevated(options)) return makeError(error::Code::ElevationRequired, "");
        if (!isValidServiceName(name)) return invalidName(name, here);
        if (Error e = openManager(options, here); e.failed()) return e;
        if (Error e = openService(name, options, here); e.failed()) return e;

        Error last;
        int attempt = 1;
        for (; attempt <= maxAttempts; ++attempt) {
            // Asked again on every attempt, so a unit that became active after the previous
            // attempt gave up is accepted without another start.
            if (queryState(name, options, ServiceState::Unknown) == ServiceState::Running) return Error();
            // With --no-block systemctl returns once the job is queued. Otherwise it would wait
            // for the service's readiness, and commandTimeout would limit the service's start-up
            // time.
            if (Error e = control(options, {"start", "--no-block", unitName(name)}, error::Code::ServiceControl,
                                  toMessage("Failed to start", name), here);
                e.failed())
                return e;
            logProgress("Starting", name);
            // Gives the queued job time to begin. A unit still read as "inactive" is not
            // StartPending, so waitWhile would return at once and the attempt would count as
            // failed.
            pause(options);
            const ServiceState state = waitWhile(ServiceState::StartPending,
                                                 queryState(name, options, ServiceState::Unknown), name, options);
            if (state == ServiceState::Running) {
                last = Error();
                break;
            }
            // The message ends with the numeric state, for example 1 for a unit that went back to
            // Stopped or 2 for one still activating after the last check.
            last = makeError(error::Code::ServiceStart,
                             toMessage("Failed to verify running state of service", name,
                                       static_cast<std::uint32_t>(state)),
                             std::nullopt, here);
            pause(options);
        }
        if (last.failed()) return last;
        logProgress(name, "started after", attempt, "attempt(s)");
        return Error();
    });
}

// Sends one stop request and then checks in up to maxAttempts passes, keeping the last readable
// state from one pass to the next.
Error stopService(string::StrView name, const std::optional<file::Path>& executable,
                  const ServiceControlOptions& options) noexcept {
    const auto here = std::source_location::current();
    return guarded([&]() -> Error {
        if (!isElevated(options)) return makeError(error::Code::ElevationRequired, "");
        if (!isValidServiceName(name)) return invalidName(name, here);
        logProgress("Stopping service", name);
        if (Error e = openManager(options, here); e.failed()) return e;
        if (Error e = openService(name, options, here); e.failed()) return e;

        ServiceState state = queryState(name, options, ServiceState::Unknown);
        // This covers "failed" as well as "inactive", so a crashed unit counts as stopped and no
        // request is sent.
        if (state == ServiceState::Stopped) return Error();
        if (Error e = control(options, {"stop", "--no-block", unitName(name)}, error::Code::ServiceControl,
                              string::Str(name), here);
            e.failed())
            return e;
        logProgress("Stopping", name);

        Error last;
        int pass = 1;
        for (; pass <= maxAttempts; ++pass) {
            // By pass 5 the unit has had four passes to end by itself. The kill comes before that
            // pass's check so that its effect can still be seen; if it fails, the check still
            // decides the outcome.
            if (pass == maxAttempts && executable) {
                // Only the unit's own processes: never another copy of the program.
                auto killed = systemctl(options, {"kill", "--signal=SIGKILL", unitName(name)});
                if (!killed.hasValue() || killed.value().status != 0) {
                    QUARN_LOG(warning, "Failed to force service to stop", name, *executable,
                              killed.hasValue() ? makeError(error::Code::ServiceControl,
                                                            toMessage("systemctl exit status", killed.value().status))
                                                : killed.error());
                }
            }
            // The previous state is handed on as the fallback: when a Running unit cannot be read,
            // it stays Running and is never mistaken for stopped.
            state = waitWhile(ServiceState::StopPending, queryState(name, options, state), name, options);
            if (state == ServiceState::Stopped) {
                last = Error();
                break;
            }
            last = makeError(error::Code::ServiceStop,
                             toMessage("Failed to verify stopped state of service", name,
                                       static_cast<std::uint32_t>(state)),
                             std::nullopt, here);
            pause(options);
        }
        if (last.failed()) return last;
        logProgress(name, "stopped after", pass, "attempt(s)");
        return Error();
    });
}

Error uninstallService(string::StrView name, const std::optional<file::Path>& executable,
                       const ServiceControlOptions& options) noexcept {
    const auto here = std::source_location::current();
    return guarded([&]() -> Error {
        // Tested here although stopService tests it too, because with an executable given the
        // stop's error is dropped, a missing elevation included.
        if (!isElevated(options))
            return makeError(error::Code::ElevationRequired, "Must be admin to uninstall services");
        if (!isValidServiceName(name)) return invalidName(name, here);
        if (Error e = stopService(name, executable, options); e.failed() && !executable) return e;
        // Repeated for the same reason: a dropped stop error may have been about the manager or
        // the unit file, and neither may be assumed before removal starts.
        if (Error e = openManager(options, here); e.failed()) return e;
        if (Error e = openService(name, options, here); e.failed())
            return e.code() == error::systemCode(ENOENT) ? Error() : e;

        // Disabling comes before the unlink so that the unit file is still there while systemctl
        // removes the links that enable created.
        if (Error e = control(options, {"disable", unitName(name)}, error::Code::ServiceControl,
                              "DeleteService failed", here);
            e.failed())
            return e;
        if (::unlink(unitPath(name, options).fsPath().c_str()) != 0)
            return makeSystemError(errno, "DeleteService failed", std::nullopt, here);
        // The reload must follow the unlink, or the manager would read the old file again. If it
        // fails, an error is returned although the file is already gone.
        if (Error e = control(options, {"daemon-reload"}, error::Code::ServiceControl, "DeleteService failed", here);
            e.failed())
            return e;
        logProgress(name, "is removed");
        return Error();
    });
}

} // namespace quarn::plat
