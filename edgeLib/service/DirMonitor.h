#pragma once
// edge::service::DirMonitor: the template of the services that take files from
// a watched folder ("dicom-dir", recursive, and "hl7-inbound", direct children
// only).
//
// `init` prepares the folder and its private subfolders "rejected" and "ignored",
// starts a path monitor on it and then rescans it once; a failsafe rescan follows
// on the process's default timer executor `failsafe_idle_interval` after the last
// one, or `failsafe_kickback_interval` after the latest change event, or at once
// after the monitor's queue overflowed. Every file found (by event or rescan)
// gets one context keyed by its file name, with a timer on the folder's own
// executor and pool (`file_threads` handler threads and one for the executor)
// that walks it through DirMonitorFileState:
//
//   OWN     open the file without following a link or blocking (a link, FIFO or
//           device is never opened: admission moves those into "ignored") and
//           take ownership on that descriptor; a file with more than one link
//           (a file outside the folder too) keeps its owner and mode;
//   OPEN    wait until the file is complete: its size and modification time
//           unchanged for `min_file_interval`, and its writer gone (a read lease
//           shows no writer, or else the monitor reported the writer's close or a
//           move to the name since the last write; a file found only by a rescan
//           counts on the settle interval alone). Until then the run backs off
//           quietly. A complete empty file, or one above `max_file_size`, is moved
//           into "ignored" and not retried;
//   HANDLE  call handleFile, only while the name still leads to the open file
//           (else, as below, the attempt ends and the name's new file is enqueued
//           afresh): true deletes the file, false moves it into "rejected" in the
//           same run, BackOffNeeded retries quietly, any other error retries
//           with a warning;
//   REMOVE / REJECT  only the very file that was opened (same device and inode):
//           a file that took its name meanwhile stays and is enqueued afresh.
//           REMOVE also wants the size and modification time that OPEN found
//           complete: a file written to since then stays and is handled again.
//
// A run opens its file only while it holds one of the folder's open-file turns
// (at most dirMonitorOpenFileBound() runs at once; the others wait for a turn
// holding no descriptor), and closes it before the turn is given back: no file
// stays open between runs, however many wait. A file whose attempt failed is
// taken again at its next run exactly as a new one is (OWN, then OPEN), once the
// name still leads to the file that was handled.
//
// A failed run is retried after min(max_file_interval, min_file_interval x 2^n)
// with a jitter of 5 % (n counts the retries so far); a change event moves the
// next run to min_file_interval from the event. Moves into "rejected" and
// "ignored" never replace a file: a clash gets a "_<n>" suffix. Paths compare byte
// for byte. In the recursive instance a rescan removes folder trees that hold no
// file and whose folders are all older than `prune_empty_directory_after`,
// bottom-up, folder by folder, so a folder that gains a file meanwhile stays.
//
// Threads: `init`/`deinit` on the caller's, `onMonitor` on the monitor's,
// rescans on a default-pool thread, handler runs on the folder's pool. The
// folder's lock (the ConditionMutex base) guards `contexts_` and each context's
// timer, id and retry count, and the open-file turns; it is taken before the
// timer executor's lock.
//
// A service derives from DirMonitor<Section, topic, recursive>, supplies
// handleFile and may override acceptsFile, minFileInterval and maxFileInterval.
// Its destructor must call deinit() first: runs call its hooks until then.

#include "edgeLib/service/DirMonitorFileContext.h"
#include "edgeLib/service/Instance.h"
#include "quarnLib/async/ConditionMutex.h"
#include "quarnLib/async/ThreadPool.h"
#include "quarnLib/async/Timer.h"
#include "quarnLib/async/TimerExecutor.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/file/Path.h"
#include "quarnLib/file/PathMonitor.h"
#include "quarnLib/file/Stream.h"
#include "quarnLib/log/types.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/time/Duration.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace edge::service {

/// The most handler threads a watched folder takes (`file_threads`).
inline constexpr std::uint64_t kMaxDirMonitorFileThreads = 4096;

/// The most files one watched folder holds open at once, whatever the limit.
inline constexpr std::size_t kMaxDirMonitorOpenFiles = 32;

/// The number of files one watched folder holds open at once: a 64th of the
/// process's open-file limit (the soft RLIMIT_NOFILE) as it is now, at least 1 and
/// at most kMaxDirMonitorOpenFiles (also when the limit cannot be read or is
/// unlimited). Each such file's attempt uses a few descriptors more (its private
/// copy, a connection), so the folder takes a small share of the limit and
/// leaves the rest to the listener and the other services.
std::size_t dirMonitorOpenFileBound() noexcept;

/// The settings a watched folder reads, each at every use (a changed value
/// applies at the next read; `fileThreads` is read once, at construction).
struct DirMonitorSettings {
    /// Throws the field's NotFound "Field has no initial value" when the key is missing.
    std::function<quarn::file::Path()> path;
    std::function<std::uint64_t()> fileThreads;
    /// InvalidParam naming the key when `file_threads` is above kMaxDirMonitorFileThreads.
    std::function<quarn::Error()> checkFileThreads;
    std::function<quarn::time::Duration()> failsafeIdleInterval;
    std::function<quarn::time::Duration()> failsafeKickbackInterval;
    std::function<quarn::time::Duration()> minFileInterval;
    std::function<quarn::time::Duration()> maxFileInterval;
    std::function<std::uint64_t()> maxFileSize;
    /// Recursive folders only.
    std::function<quarn::time::Duration()> pruneEmptyDirectoryAfter;
};

/// The settings of a configuration section; defined for
/// edge::Config::Services::DicomDir and edge::Config::Services::HL7Inbound.
template <class ConfigStruct>
DirMonitorSettings dirMonitorSettings();

/// The base retry delay of retry `n` (0 for the first): min x 2^n up to `max`,
/// computed as 2^(log2(min in ns) + n) in double precision and truncated; `max`
/// outright once the exponent reaches 63.
quarn::time::Duration dirMonitorRetryBase(quarn::time::Duration min, quarn::time::Duration max, std::uint32_t n);

/// The code shared by every DirMonitor instance; see the top of this file.
class DirMonitorBase : public Instance, protected quarn::async::ConditionMutex {
public:
    using FileState = DirMonitorFileState;
    using FileContext = DirMonitorFileContext;
    using Action = quarn::file::PathMonitorAction;

    ~DirMonitorBase() override;

    /// Throws quarn::Error when the folder cannot be prepared or watched: InvalidParam
    /// "Invalid value for services.<section>.file_threads: ..." above
    /// kMaxDirMonitorFileThreads, NotFound "Field has no initial value
    /// services.<section>.path" without the key, InvalidParam "No path configured"
    /// for an empty one, "Configured path is not a directory <path>", and the
    /// errors of creating, resolving and starting.
    void init() override;
    /// Stops the monitor, the failsafe timer, the file timers and the pool, then
    /// drops every context. Never throws; safe after a failed init and twice.
    void deinit() noexcept override;

    /// The watched folder as resolved by init (empty before).
    const quarn::file::Path& path() const noexcept { return path_; }
    quarn::file::Path rejectedDir() const { return path_ / "rejected"; }
    quarn::file::Path ignoredDir() const { return path_ / "ignored"; }
    /// The number of threads of the folder's pool: file_threads + 1, at least 2.
    std::uint64_t poolThreads() const noexcept { return pool_.options().maxThreads; }
    /// The number of files in flight.
    std::size_t contextCount();
    /// The most files this folder holds open at once (dirMonitorOpenFileBound, taken by init).
    std::size_t openFileBound();

protected:
    DirMonitorBase(quarn::string::Str name, DirMonitorSettings settings, quarn::log::Topic topic, bool recursive);

    /// Handles one complete file, open at its start (each attempt opens it
    /// afresh); must not throw. true: done, the file is deleted; false: refused for good,
    /// moved into "rejected"; BackOffNeeded: not yet, retried quietly; another
    /// error: retried with a warning. `attempts` counts the calls for this file,
    /// this one included (1 on the first): the runs that only waited for the file
    /// to be complete do not count.
    virtual quarn::ErrorOr<bool> handleFile(const quarn::file::Path& path, quarn::file::Stream& stream,
                                            std::uint32_t attempts) = 0;
    /// Whether the service wants the file at all (asked before it gets a context).
    virtual bool acceptsFile(const quarn::file::Path& path);
    /// The delay before a file's first run and after a change event; the base of
    /// its retry delays.
    virtual quarn::time::Duration minFileInterval(const quarn::file::Path& path);
    /// The cap of a file's retry delays.
    virtual quarn::time::Duration maxFileInterval(const quarn::file::Path& path);
    /// Whether `path` itself (no link followed) is the file open in `stream`: the
    /// same device and inode. A service that reads the file by its name during
    /// an attempt (the folder checks the name before each one) checks again
    /// after such a read: while this holds, what it read is the file handed over.
    static bool namesOpenFile(const quarn::file::Path& path, const quarn::file::Stream& stream) noexcept;
    /// Told of every retry the folder asks for: retry `n` (0 for the first) of
    /// the file, its base delay and the delay with jitter. Does nothing here.
    virtual void onRetryScheduled(const quarn::file::Path& path, std::uint32_t n, quarn::time::Duration base,
                                  quarn::time::Duration delay);

    /// One handler run of the file's state machine, in one of the folder's
    /// open-file turns (Cancelled when the folder stops while it waits for one);
    /// the file is closed when the run ends. A failure asks for a retry.
    virtual quarn::Error onFileHandler(quarn::file::Path path, FileContext& context);
    /// The monitor's callback.
    void onMonitor(const quarn::file::Path& path, Action action) noexcept;
    /// One rescan; always succeeds (a failure is logged).
    quarn::Error onFailsafe() noexcept;

private:
    friend struct DirMonitorRun;

    bool canProcessPath(const quarn::file::Path& path) noexcept;
    void enqueueFile(const quarn::file::Path& path, bool kick, std::optional<Action> action = std::nullopt) noexcept;
    void addContext(const quarn::file::Path& path, bool writing);
    void removeContext(const quarn::file::Path& path, std::uint64_t id) noexcept;
    bool contextAlive(const quarn::file::Path& path, std::uint64_t id) noexcept;
    void deferFailsafe();
    void scheduleRetry(const quarn::file::Path& path, std::uint64_t id) noexcept;
    bool removeEmptyDirIfNeeded(const std::filesystem::directory_entry& entry) noexcept;
    void offer(const quarn::file::Path& path) noexcept;
    /// The states of one run, which holds an open-file turn (DirMonitorFile.cpp).
    quarn::Error runFile(const quarn::file::Path& path, FileContext& context);

    const DirMonitorSettings settings_;
    const quarn::log::Topic topic_;
    const bool recursive_;
    quarn::file::Path path_;
    quarn::file::PathMonitor monitor_;
    quarn::async::Timer failsafeTimer_;
    /// Set by a queue overflow until the next rescan starts: events then ask for
    /// the rescan at once instead of pushing it back.
    std::atomic<bool> rescanWanted_{false};
    quarn::async::ThreadPool pool_;
    quarn::async::TimerExecutor timerExecutor_;
    std::map<quarn::file::Path, std::unique_ptr<FileContext>> contexts_;
    std::uint64_t lastId_ = 0;
    /// The open-file turns, under the folder's lock: how many there are, and how
    /// many runs hold one.
    std::size_t openBound_ = 1;
    std::size_t openRuns_ = 0;
};

/// A watched-folder service reading the keys of `ConfigStruct`, logging on
/// `logTopic`; `recursive` takes files anywhere below the folder, else only its
/// direct children.
template <class ConfigStruct, quarn::log::Topic logTopic, bool recursive>
class DirMonitor : public DirMonitorBase {
protected:
    explicit DirMonitor(quarn::string::Str name)
        : DirMonitorBase(std::move(name), dirMonitorSettings<ConfigStruct>(), logTopic, recursive) {}
};

} // namespace edge::service
