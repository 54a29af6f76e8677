#pragma once
// quarn::file::PathMonitor: reports every change below one folder to a callback.
//
// The monitor watches a folder and all folders below it (PathMonitorWatcher.h
// lists what is reported as which action) and calls the callback once per change
// with the entry's full path (folder, "/", name) and the action, one change at a
// time, in the order the kernel reported them. It only reports: no debouncing,
// coalescing, filtering or rescanning. A queue overflow is logged and reported as
// Action::Overflow with the watched folder's path: its changes are lost, so users
// combine the reports with rescans of their own.
//
// The callback runs on the monitor's own thread, named "Pathmonitor-" followed by
// the monitor's name (currentThreadName() gives it inside the callback; the OS
// thread name is its first 15 bytes). That thread is bound to the monitor's
// quarn::async::Thread identity, so stopRequested() inside the callback follows
// the monitor's stop and the global stop; once either is requested, changes are
// no longer delivered. A callback that throws is logged at Error
// ("Callback threw" and the exception) and the next change is delivered as usual.
// The callback must be safe to run concurrently with the owner's threads, and it
// must not destroy its own monitor.
//
// Lifecycle: constructed idle; start() once (a failed start may be retried);
// stop() (or destruction) stops delivery, waits for a running callback to finish
// and joins the thread, so no callback runs after it has returned. A stopped
// monitor does not start again.

#include "quarnLib/async/Thread.h"
#include "quarnLib/async/internal/ExclusiveMutex.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/file/Path.h"
#include "quarnLib/file/PathMonitorAction.h"
#include "quarnLib/string/Str.h"

#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <thread>

namespace quarn::file {

class PathMonitorWatcher;

class PathMonitor {
public:
    using Action = PathMonitorAction;
    using Callback = std::function<void(const Path& path, Action action)>;

    /// An idle monitor whose thread will be named "Pathmonitor-" + name.
    explicit PathMonitor(string::StrView name, std::source_location location = std::source_location::current());
    ~PathMonitor();
    PathMonitor(const PathMonitor&) = delete;
    PathMonitor& operator=(const PathMonitor&) = delete;

    /// Starts watching. A given path or callback replaces the stored one; an absent
    /// one keeps it. Errors (InvalidParam): "Path monitor already started" (the
    /// running watch goes on), "No path provided", "No callback provided"; a folder
    /// that cannot be watched gives "Failed to watch <path>" with the system's code
    /// and leaves the monitor idle.
    Error start(std::optional<Path> path = std::nullopt, std::optional<Callback> callback = std::nullopt) noexcept;

    /// Stops delivery: changes still queued are dropped, a running callback is
    /// waited for, the thread is joined and the watches are closed. Later start()
    /// calls fail (InvalidState "Path monitor stopped"). Idempotent; also on a
    /// monitor that never started. Must not be called from the callback (fatal).
    void stop() noexcept;

    /// "Pathmonitor-" followed by the monitor's name.
    const string::Str& threadName() const noexcept { return threadName_; }

private:
    void run(const std::stop_token& stop);
    void handleFileAction(const std::stop_token& stop, const std::string& folder, string::StrView name,
                          Action action);

    async::internal::ExclusiveMutex<> lock_;
    Callback callback_;
    bool started_ = false;
    bool stopped_ = false;
    string::Str threadName_;
    std::source_location location_;
    Path path_;
    std::unique_ptr<PathMonitorWatcher> watcher_;
    /// The identity the watching thread takes; its stop source stops delivery.
    async::Thread identity_;
    std::jthread thread_; // last: it ends before anything it uses
};

} // namespace quarn::file
