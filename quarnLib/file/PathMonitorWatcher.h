#pragma once
// quarn::file::PathMonitorWatcher: the inotify side of a path monitor.
//
// Watches one folder and every folder below it and turns the kernel's events into
// changes (folder, name, action):
//   created entry             Add      (a new folder is watched at once and its
//                                       entries, made before the watch existed,
//                                       are reported as Add as well)
//   deleted entry             Delete
//   written                   Modified
//   closed by a writer        Closed
//   moved to a name here      Moved    (the new name; a folder moved in from
//                                       outside is watched and its entries
//                                       reported as Add)
//   moved away from the tree  Delete   (its watches are removed)
// A folder moved inside the tree keeps its watches under the new name. Symbolic
// links are reported as entries and never followed. A queue overflow is logged at
// Warn and handed on as Overflow with the watched folder and an empty name
// (changes were lost; the users' rescans cover them).
//
// Not thread-safe except for wake(): one thread builds the watches (watchTree)
// and afterwards exactly one thread at a time calls waitAndDispatch.

#include "quarnLib/async/StopWake.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/file/Path.h"
#include "quarnLib/file/PathMonitorAction.h"
#include "quarnLib/io/Fd.h"
#include "quarnLib/string/Str.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <stop_token>
#include <string>
#include <unordered_map>

struct inotify_event;

namespace quarn::file {

class PathMonitorWatcher {
public:
    /// Receives one change: the folder it happened in, the entry's name in that
    /// folder and the action.
    using Sink = std::function<void(const std::string& folder, string::StrView name, PathMonitorAction action)>;

    /// Opens the inotify instance and the wake descriptor; throws an Error on failure.
    PathMonitorWatcher();
    ~PathMonitorWatcher();
    PathMonitorWatcher(const PathMonitorWatcher&) = delete;
    PathMonitorWatcher& operator=(const PathMonitorWatcher&) = delete;

    /// Watches `root` and every folder below it (links are not followed). A root
    /// that cannot be watched (missing, not a folder, not readable) is an Error
    /// "Failed to watch <root>" with the system's code; a subfolder that cannot be
    /// watched is logged at Warn and left out.
    Error watchTree(const Path& root, std::source_location location = std::source_location::current()) noexcept;

    /// Waits until the kernel reports changes or wake() is called, then hands the
    /// changes to `sink` in order. Returns false once wake() was called, `stop` was
    /// requested (checked before each change) or waiting failed (logged at Error);
    /// the caller's loop ends then.
    bool waitAndDispatch(const std::stop_token& stop, const Sink& sink);

    /// Makes every present and future waitAndDispatch return false. Any thread.
    void wake() noexcept;

    /// The number of folders watched (for tests).
    std::size_t watchCount() const noexcept { return folders_.size(); }

private:
    struct PendingMove {
        std::uint32_t cookie;
        std::string folder;
        std::string name;
        bool isDir;
    };

    /// Adds watches for `folder` and everything below it; with `sink`, reports
    /// every entry found as Add. The error of `folder` itself; those below are logged.
    int addTree(const std::string& folder, const Sink* sink);
    void removeTree(const std::string& folder);
    void renameTree(const std::string& from, const std::string& to);
    /// Handles one event; false when stop was requested.
    bool handle(const ::inotify_event& event, const std::stop_token& stop, const Sink& sink);
    void flushPendingMove(const Sink& sink);

    io::Fd inotifyFd_;
    /// Never drained: it stays readable once woken.
    async::StopWake wake_;
    std::string root_;
    std::unordered_map<int, std::string> folders_;
    std::optional<PendingMove> pendingMove_;
};

} // namespace quarn::file
