/*
 * Watches a folder tree through inotify, which covers single folders only, so addTree sets one
 * watch per folder and folders_ maps each watch descriptor to its current path. watchTree comes
 * first; then one thread repeats waitAndDispatch, which reads events and passes them to handle,
 * and from there to the sink. Handling an event may also add, drop or rename entries in folders_.
 * The first half of a rename waits in pendingMove_, possibly across calls, until its partner or
 * something else arrives. Neither member is locked here, so these calls must not overlap; wake()
 * is the call meant for another thread.
 */
#include "quarnLib/file/PathMonitorWatcher.h"

#include "quarnLib/error/guard.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/string/toMessage.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace quarn::file {

namespace {

// IN_ONLYDIR makes the call fail with ENOTDIR if a folder was replaced by something else, and
// IN_DONT_FOLLOW keeps a symbolic link from leading the watch elsewhere.
constexpr std::uint32_t watchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;

/// How long a lone "moved from" waits for its "moved to" before it counts as a
/// move out of the tree. The kernel queues both halves within one rename, so
/// this wait only matters when they straddle two reads.
constexpr int movePairWaitMs = 5;

// The separator is added only if missing, so the root folder "/" and "etc" give "/etc", not
// "//etc".
std::string join(const std::string& folder, string::StrView name) {
    std::string out = folder;
    if (out.empty() || out.back() != '/') out += '/';
    out.append(name);
    return out;
}

// The character after the prefix must be a separator: "/a/b" lies within "/a", but "/ab" does not.
bool isWithinOrEqual(const std::string& path, const std::string& base) {
    return path.size() >= base.size() && path.compare(0, base.size(), base) == 0 &&
           (path.size() == base.size() || path[base.size()] == '/');
}

void logWatchFailure(const std::string& folder, int err) noexcept {
    // A folder that vanished before its watch was added has nothing left to report.
    if (err == ENOENT || err == ENOTDIR) return;
    QUARN_LOG(log::Level::Warn, "Failed to watch", Path(folder), error::systemCode(err));
}

} // namespace

// IN_NONBLOCK is what lets the read loop in waitAndDispatch finish with EAGAIN once the queue is
// empty.
PathMonitorWatcher::PathMonitorWatcher() : inotifyFd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (!inotifyFd_.valid()) throw Error(error::systemCode(), "Failed to create an inotify instance");
    if (!wake_.valid()) throw Error(wake_.error(), "Failed to create an eventfd");
}

// The wake descriptor closes first, then the inotify instance.
PathMonitorWatcher::~PathMonitorWatcher() = default;

Error PathMonitorWatcher::watchTree(const Path& root, std::source_location location) noexcept {
    return guarded([&]() -> Error {
        // Trailing separators go, so "/data//" is stored as "/data" while "/" stays; handle later
        // compares folder paths with root_ as plain strings.
        std::string top = root.fsPath().native();
        while (top.size() > 1 && top.back() == '/') top.pop_back();
        // The null sink means that entries already present are watched but not reported.
        const int err = top.empty() ? ENOENT : addTree(top, nullptr);
        if (err != 0) return Error(error::systemCode(err), toMessage("Failed to watch", root), std::nullopt, location);
        root_ = std::move(top);
        return Error();
    }, location);
}

// Returns 0 or the errno for `top` itself; a failure further down is logged and only that branch
// is skipped. Each folder is watched before it is listed, so an entry created in between is not
// missed.
int PathMonitorWatcher::addTree(const std::string& top, const Sink* sink) {
    std::vector<std::string> todo{top};
    bool isTop = true;
    while (!todo.empty()) {
        const std::string folder = std::move(todo.back());
        todo.pop_back();
        const int wd = ::inotify_add_watch(inotifyFd_.get(), folder.c_str(), watchMask);
        if (wd < 0) {
            const int err = errno;
            if (isTop) return err;
            logWatchFailure(folder, err);
            continue;
        }
        isTop = false;
        // inotify returns the same descriptor for a folder it already watches, so this replaces
        // the path instead of adding a second entry.
        folders_[wd] = folder;
        // Entries made before the watch existed are found here; those made since
        // may be reported twice, once here and once by their own event.
        std::error_code ec;
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().native();
            if (sink != nullptr) (*sink)(folder, name, PathMonitorAction::Add);
            std::error_code typeEc;
            // symlink_status does not follow links, so a link to a folder is not descended into
            // and cannot cause a loop. The separate error code keeps a failed type lookup from
            // ending the listing.
            if (it->symlink_status(typeEc).type() == std::filesystem::file_type::directory)
                todo.push_back(join(folder, name));
        }
        if (ec) logWatchFailure(folder, ec.value());
    }
    return 0;
}

void PathMonitorWatcher::removeTree(const std::string& folder) {
    for (auto it = folders_.begin(); it != folders_.end();) {
        if (isWithinOrEqual(it->second, folder)) {
            ::inotify_rm_watch(inotifyFd_.get(), it->first);
            // Removing a watch makes the kernel queue an IN_IGNORED event; with the entry gone,
            // handle drops it as unknown.
            it = folders_.erase(it);
        } else {
            ++it;
        }
    }
}

// A watch follows the folder itself, not its name, so only the stored paths need changing. Moving
// "/a/x" to "/a/y" turns "/a/x/sub" into "/a/y" + "/sub".
void PathMonitorWatcher::renameTree(const std::string& from, const std::string& to) {
    for (auto& [wd, folder] : folders_) {
        if (isWithinOrEqual(folder, from)) folder = to + folder.substr(from.size());
    }
}

void PathMonitorWatcher::flushPendingMove(const Sink& sink) {
    if (!pendingMove_) return;
    const PendingMove move = std::move(*pendingMove_);
    pendingMove_.reset();
    // A folder moved out of the tree would keep sending events under its old path, so its watches
    // are dropped.
    if (move.isDir) removeTree(join(move.folder, move.name));
    sink(move.folder, move.name, PathMonitorAction::Delete);
}

bool PathMonitorWatcher::handle(const ::inotify_event& event, const std::stop_token& stop, const Sink& sink) {
    if (stop.stop_requested()) return false;
    // Anything but the matching second half shows that the held move has no partner, so its Delete
    // goes out before this event and the order is kept.
    if (pendingMove_ && !((event.mask & IN_MOVED_TO) != 0 && event.cookie == pendingMove_->cookie))
        flushPendingMove(sink);
    // This must precede the lookup: an overflow event carries the descriptor -1, which belongs to
    // no folder.
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
        QUARN_LOG(log::Level::Warn, "Change queue overflow, changes were lost below", Path(root_));
        sink(root_, string::StrView(), PathMonitorAction::Overflow);
        return true;
    }
    const auto found = folders_.find(event.wd);
    if (found == folders_.end()) return true;
    if ((event.mask & IN_IGNORED) != 0) {
        if (found->second == root_) QUARN_LOG(log::Level::Warn, "Stopped watching", Path(root_));
        folders_.erase(found);
        return true;
    }
    // A copy, because addTree and renameTree below may change folders_ while this path is still
    // needed.
    const std::string folder = found->second;
    // The kernel pads the name with NUL bytes and counts them in len, so the text ends at the
    // first NUL instead.
    const string::StrView name = event.len > 0 ? string::StrView(event.name) : string::StrView();
    const bool isDir = (event.mask & IN_ISDIR) != 0;

    if ((event.mask & IN_CREATE) != 0) {
        sink(folder, name, PathMonitorAction::Add);
        if (isDir) {
            const std::string sub = join(folder, name);
            // Files may have been put into the new folder before its watch existed; passing the
            // sink reports them as Add.
            if (const int err = addTree(sub, &sink); err != 0) logWatchFailure(sub, err);
        }
    } else if ((event.mask & IN_DELETE) != 0) {
        sink(folder, name, PathMonitorAction::Delete);
    } else if ((event.mask & IN_MODIFY) != 0) {
        sink(folder, name, PathMonitorAction::Modified);
    } else if ((event.mask & IN_CLOSE_WRITE) != 0) {
        sink(folder, name, PathMonitorAction::Closed);
    } else if ((event.mask & IN_MOVED_FROM) != 0) {
        pendingMove_ = PendingMove{event.cookie, folder, std::string(name), isDir};
    } else if ((event.mask & IN_MOVED_TO) != 0) {
        // A move still held here has this event's cookie, since any other was flushed above. With
        // it, the watches exist and only paths change; without it, the folder came from outside
        // and must be watched and its contents reported.
        std::optional<PendingMove> from = std::exchange(pendingMove_, std::nullopt);
        sink(folder, name, PathMonitorAction::Moved);
        if (isDir) {
            const std::string to = join(folder, name);
            if (from) {
                renameTree(join(from->folder, from->name), to);
            } else if (const int err = addTree(to, &sink); err != 0) {
                logWatchFailure(to, err);
            }
        }
    }
    return true;
}

// Returns true when the caller should call again, false when watching ends through a stop, a wake
// or an error.
bool PathMonitorWatcher::waitAndDispatch(const std::stop_token& stop, const Sink& sink) {
    pollfd fds[2] = {{inotifyFd_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    for (;;) {
        if (stop.stop_requested()) return false;
        // Without a held move the wait has no time limit; with one, the timeout below reports it
        // as a Delete.
        const int ready = ::poll(fds, 2, pendingMove_ ? movePairWaitMs : -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            const int err = errno;
            QUARN_LOG(log::Level::Error, "Failed to wait for changes below", Path(root_), error::systemCode(err));
            return false;
        }
        // The wake descriptor is never read, so it stays readable once woken.
        if (fds[1].revents != 0) return false;
        if (ready == 0) {
            flushPendingMove(sink);
            return true;
        }
        break;
    }
    // The alignment is needed because the bytes are read in place as inotify_event structures.
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t length = ::read(inotifyFd_.get(), buffer, sizeof buffer);
        if (length < 0 && errno == EINTR) continue;
        if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (length <= 0) {
            const int err = errno;
            QUARN_LOG(log::Level::Error, "Failed to read changes below", Path(root_), error::systemCode(err));
            return false;
        }
        for (const char* p = buffer; p < buffer + length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            // A stop in the middle of a batch drops the events left in the buffer.
            if (!handle(*event, stop, sink)) return false;
            // Events vary in size: a 16-byte header with len 16 puts the next one 32 bytes on.
            p += sizeof(inotify_event) + event->len;
        }
    }
}

// A stop request alone does not interrupt a poll without a timeout, so whoever requests the stop
// must call this too.
void PathMonitorWatcher::wake() noexcept { wake_.wake(); }

} // namespace quarn::file
