// The folder side of a watched folder: start and stop, change events, failsafe
// rescans with pruning, and the map of file contexts with their timers. The
// state machine of one file is in DirMonitorFile.cpp.

#include "edgeLib/service/DirMonitor.h"

#include "edgeLib/Config.h"
#include "quarnLib/async/global.h"
#include "quarnLib/conf/checkRange.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/error/ignore.h"
#include "quarnLib/file/create.h"
#include "quarnLib/file/remove.h"
#include "quarnLib/file/resolve.h"
#include "quarnLib/file/status.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/log/fields.h"
#include "quarnLib/log/write.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/string/enumNames.h"
#include "quarnLib/string/toMessage.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

namespace edge::service {

using quarn::Error;
using quarn::file::Path;
using quarn::log::Level;
using quarn::time::Duration;
namespace fs = std::filesystem;

// The lambdas fill DirMonitorSettings by position, and several neighbours have the same type, so
// two swapped lines would still compile. Each one reads its field when it is called, not when this
// table is built.
template <>
DirMonitorSettings dirMonitorSettings<Config::Services::DicomDir>() {
    namespace c = config::dicomDir;
    return {[] { return *c::path; },
            [] { return *c::fileThreads; },
            [] { return quarn::conf::checkRange(c::fileThreads, 0, kMaxDirMonitorFileThreads); },
            [] { return *c::failsafeIdleInterval; },
            [] { return *c::failsafeKickbackInterval; },
            [] { return *c::minFileInterval; },
            [] { return *c::maxFileInterval; },
            [] { return (*c::maxFileSize).count(); },
            [] { return *c::pruneEmptyDirectoryAfter; }};
}

// The last entry stays an empty function because this folder is not recursive.
// removeEmptyDirIfNeeded tests for that before calling it, since calling an empty std::function
// throws.
template <>
DirMonitorSettings dirMonitorSettings<Config::Services::HL7Inbound>() {
    namespace c = config::hl7Inbound;
    return {[] { return *c::path; },
            [] { return *c::fileThreads; },
            [] { return quarn::conf::checkRange(c::fileThreads, 0, kMaxDirMonitorFileThreads); },
            [] { return *c::failsafeIdleInterval; },
            [] { return *c::failsafeKickbackInterval; },
            [] { return *c::minFileInterval; },
            [] { return *c::maxFileInterval; },
            [] { return (*c::maxFileSize).count(); },
            {}};
}

Duration dirMonitorRetryBase(Duration min, Duration max, std::uint32_t n) {
    // A base of zero or less cannot grow by doubling, so it comes back as it is, whatever n says.
    // A base at or above the cap gives the cap from the first retry on.
    if (min.count() <= 0 || min >= max) return std::min(min, max);
    // Whole nanoseconds, doubled exactly while below the cap.
    if (n >= 63 || min.count() > (max.count() >> n)) return max;
    // The check above also keeps this shift from overflowing. With min 2 s and max 60 s, n = 4
    // passes (60 s >> 4 is 3.75 s) and gives 32 s; n = 5 fails (1.875 s is below 2 s) and has
    // already returned 60 s.
    return std::min(Duration::fromNanoseconds(min.count() << n), max);
}

std::size_t dirMonitorOpenFileBound() noexcept {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxDirMonitorOpenFiles;
    // A soft limit of 1024 gives 16 and one of 4096 gives 64, cut to 32. A limit below 64 divides
    // to 0 and is raised to 1, as with no turns at all no file could ever be opened.
    return static_cast<std::size_t>(
        std::clamp<rlim_t>(limit.rlim_cur / 64, 1, static_cast<rlim_t>(kMaxDirMonitorOpenFiles)));
}

namespace {

quarn::async::ThreadPool::Options dirMonitorPoolOptions(const DirMonitorSettings& settings) {
    // A count beyond the bound is refused by init; here it must only not wrap.
    const std::uint64_t threads = std::min(settings.fileThreads(), kMaxDirMonitorFileThreads + 1);
    // One thread is added for the timer executor, which shares this pool with the handler runs:
    // file_threads 8 gives 9, while 0 and 1 both give 2.
    return {threads < 2 ? 2 : threads + 1, true, Duration(std::chrono::seconds(20))};
}

/// d + trunc(d x u), u uniform in [-0.05, +0.05).
Duration dirMonitorJitter(Duration base) {
    // A random engine must not be shared between threads without a lock, so every thread seeds its
    // own on first use.
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::uniform_real_distribution<double> spread(-0.05, 0.05);
    return base + base * spread(random);
}

} // namespace

// Members are initialised in the order the header declares them: settings_ must stay ahead of
// pool_, whose options are read from it, and pool_ ahead of timerExecutor_, which is handed a
// reference to it. `this->name` is used because the parameter `name` has already been moved from.
DirMonitorBase::DirMonitorBase(quarn::string::Str name, DirMonitorSettings settings, quarn::log::Topic topic,
                               bool recursive)
    : Instance(std::move(name)), settings_(std::move(settings)), topic_(topic), recursive_(recursive),
      monitor_(this->name), pool_(this->name, dirMonitorPoolOptions(settings_)), timerExecutor_(this->name, pool_) {}

// By now the derived part is destroyed and its hooks can no longer be called. This call therefore
// only covers a folder whose runs have already been stopped by the derived destructor, or were
// never started.
DirMonitorBase::~DirMonitorBase() { deinit(); }

std::size_t DirMonitorBase::contextCount() {
    const auto held = lock();
    return contexts_.size();
}

std::size_t DirMonitorBase::openFileBound() {
    const auto held = lock();
    return openBound_;
}

bool DirMonitorBase::acceptsFile(const Path&) { return true; }
Duration DirMonitorBase::minFileInterval(const Path&) { return settings_.minFileInterval(); }
Duration DirMonitorBase::maxFileInterval(const Path&) { return settings_.maxFileInterval(); }
void DirMonitorBase::onRetryScheduled(const Path&, std::uint32_t, Duration, Duration) {}

// Nothing is rolled back here: a step that fails throws and leaves the earlier ones running, and
// deinit stops whatever was started.
void DirMonitorBase::init() {
    QUARN_LOG(std::pair(Level::Info, topic_), "Initializing");
    // Checked before the pool starts, because the constructor only clamped an excessive count to
    // keep the arithmetic from wrapping.
    if (Error e = settings_.checkFileThreads()) throw e;
    // A missing key throws the field's own error; an empty value is refused here.
    const Path configured = settings_.path();
    if (configured.empty()) throw quarn::makeError(quarn::error::Code::InvalidParam, "No path configured");
    if (!quarn::file::exists(configured)) {
        if (Error e = quarn::file::makePath(configured, true)) throw e;
    }
    if (!quarn::file::isDirectory(configured))
        throw quarn::makeError(quarn::error::Code::InvalidParam,
                               quarn::toMessage("Configured path is not a directory", configured));
    // rejectedDir and ignoredDir are built from path_, so it has to be set before they are created
    // below. The rescan compares its entries with the same two paths.
    path_ = quarn::file::resolve(configured).value();
    if (!(path_ == configured))
        QUARN_LOG(std::pair(Level::Warn, topic_), quarn::string::Str("Configured path " + configured.toGenericUtf8() +
                                                                     " was resolved to " + path_.toGenericUtf8()));
    if (Error e = quarn::file::makePath(rejectedDir(), true)) throw e;
    if (Error e = quarn::file::makePath(ignoredDir(), true)) throw e;
    {
        const auto held = lock();
        openBound_ = dirMonitorOpenFileBound();
    }
    QUARN_LOG(topic_, "Files held open at once", static_cast<std::uint64_t>(openFileBound()));
    // The executor runs on the pool, so the pool starts first; deinit takes them down in the
    // opposite order.
    if (Error e = pool_.init()) throw e;
    if (Error e = timerExecutor_.init()) throw e;

    // The first call is delayed because init scans once itself. The timer must not stop on
    // success, since onFailsafe reports success every time and the rescans would end after one.
    quarn::async::TimerOptions failsafe;
    failsafe.delayFirstCall = true;
    failsafe.stopOnSuccess = false;
    failsafe.backOff = true;
    failsafe.maxBackOff = Duration(std::chrono::hours(24));
    failsafe.jitter = 0.05;
    failsafe.retryMode = true;
    // The timer must exist before the monitor starts, as each change event calls triggerIn on it.
    // The idle interval is read once here, so a changed value applies at the next init.
    failsafeTimer_ = quarn::async::startTimer(name, settings_.failsafeIdleInterval(),
                                              [this] { return onFailsafe(); }, failsafe)
                         .value();
    // The monitor starts before the first scan, so that a file dropped meanwhile
    // is seen by one or the other; a context absorbs the duplicates.
    if (Error e = monitor_.start(path_, [this](const Path& p, Action a) { onMonitor(p, a); })) throw e;
    // This scan runs on the caller's thread, so files already in the folder have been offered by
    // the time init returns.
    quarn::ignore(onFailsafe(), "the scan logs its own failure");
    QUARN_LOG(std::pair(Level::Info, topic_), "Initialized monitor at path", path_);
}

// The order matters: the monitor and the rescan timer go first because both create contexts, and
// monitor events also use the rescan timer. Then the executor stops, and last the pool it runs on.
// Only after that can the contexts be cleared without the lock.
void DirMonitorBase::deinit() noexcept {
    QUARN_LOG(std::pair(Level::Info, topic_), "Deinitializing");
    monitor_.stop();
    quarn::ignore(failsafeTimer_.stop(), "a stopped rescan timer has nothing more to say");
    timerExecutor_.deinit();
    pool_.deinit();
    // Every thread that used the contexts is gone.
    contexts_.clear();
    QUARN_LOG(std::pair(Level::Info, topic_), "Deinitialized monitor at path", path_);
}

// Being noexcept, an exception that left this callback would end the process, so failures are
// logged here instead.
void DirMonitorBase::onMonitor(const Path& path, Action action) noexcept {
    try {
        QUARN_LOG(topic_, "File change detected", path, quarn::string::enumName(action));
        if (action == Action::Overflow) {
            // Changes were lost: rescan at once, and let no later event push it back.
            rescanWanted_ = true;
            if (Error e = failsafeTimer_.triggerIn(Duration())) throw e;
            return;
        }
        enqueueFile(path, true, action);
        deferFailsafe();
    } catch (const std::exception& e) {
        QUARN_LOG(std::pair(Level::Error, topic_), "Failed to handle change", path, e.what());
    }
}

void DirMonitorBase::deferFailsafe() {
    // Each event pushes the rescan back: with a kickback of 30 s and events at 0, 10 and 20 s, it
    // is due at 50 s. After an overflow the delay is zero, so a busy folder cannot postpone the
    // rescan it needs.
    const Duration delay = rescanWanted_ ? Duration() : settings_.failsafeKickbackInterval();
    QUARN_LOG(topic_, "Triggering failsafe scanner in", delay);
    if (Error e = failsafeTimer_.triggerIn(delay)) throw e;
}

void DirMonitorBase::offer(const Path& path) noexcept {
    QUARN_LOG(topic_, "Failsafe scanner enqueing", path);
    enqueueFile(path, false);
}

Error DirMonitorBase::onFailsafe() noexcept {
    // Cleared before the scan, not after it, so that an overflow reported while the scan is
    // running sets it again and gets a rescan of its own.
    rescanWanted_ = false;
    QUARN_LOG(topic_, "Failsafe scanner starting");
    try {
        const Path rejected = rejectedDir();
        const Path ignored = ignoredDir();
        const auto options = fs::directory_options::skip_permission_denied;
        // The top level is walked without recursion so that the two private folders are skipped
        // before anything descends into them. An error while iterating ends this rescan; the
        // remaining entries wait for the next one.
        for (const fs::directory_entry& entry : fs::directory_iterator(path_.fsPath())) {
            const Path entryPath(entry.path());
            std::error_code typeEc;
            // With an error code these calls return false instead of throwing, so an entry whose
            // type cannot be read is offered as a file. A link to a folder is offered too and
            // never descended into.
            const bool isFolder = entry.is_directory(typeEc) && !entry.is_symlink(typeEc);
            if (isFolder && (entryPath == rejected || entryPath == ignored)) continue;
            if (!recursive_ || !isFolder) {
                offer(entryPath);
                continue;
            }
            if (removeEmptyDirIfNeeded(entry)) continue;
            for (fs::recursive_directory_iterator it(entry.path(), options), end; it != end; ++it) {
                std::error_code ec;
                const bool folder = it->is_directory(ec) && !it->is_symlink(ec);
                if (folder) {
                    // The folder has just been removed, and stepping into it would throw and end
                    // the whole scan.
                    if (removeEmptyDirIfNeeded(*it)) it.disable_recursion_pending();
                    // A folder is never a file to take: the admission would refuse it.
                    continue;
                }
                offer(Path(it->path()));
            }
        }
        QUARN_LOG(topic_, "Failsafe scanner completed successfully");
    } catch (const std::exception& e) {
        QUARN_LOG(std::pair(Level::Error, topic_), "Failsafe scanner failed to scan path for files", path_, e.what());
    }
    return Error();
}

namespace {

/// Whether `folder`'s whole tree holds only folders, each last modified at least
/// `age` ago; collects them, deepest last. Throws on any error.
bool dirMonitorOnlyOldFolders(const fs::path& folder, Duration age, std::vector<fs::path>& folders) {
    const auto old = [age](const fs::path& p) { return quarn::file::lastModifiedAtLeast(Path(p), age).value(); };
    // Adding or removing an entry updates a folder's modification time, so a folder in recent use
    // fails here before its tree is walked.
    if (!old(folder)) return false;
    folders.push_back(folder);
    // Unlike the rescan, this walk does not skip unreadable folders: one must throw, or its hidden
    // content would pass for empty.
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::none), end; it != end; ++it) {
        // The link test is needed because is_directory follows links; a link counts as content and
        // keeps the tree.
        if (it->is_symlink() || !it->is_directory()) return false;
        if (!old(it->path())) return false;
        folders.push_back(it->path());
    }
    return true;
}

} // namespace

// True means the tree qualified and its removal was tried, even if some folder could not be
// removed. The caller then skips it until the next rescan.
bool DirMonitorBase::removeEmptyDirIfNeeded(const fs::directory_entry& entry) noexcept {
    if (!recursive_ || !settings_.pruneEmptyDirectoryAfter) return false;
    std::vector<fs::path> folders;
    try {
        if (entry.is_symlink() || !entry.is_directory()) return false;
        if (!dirMonitorOnlyOldFolders(entry.path(), settings_.pruneEmptyDirectoryAfter(), folders)) return false;
    } catch (const std::exception&) {
        return false;
    }
    // Deepest first, each folder alone: one that gained an entry meanwhile stays
    // (and with it its parents), and nothing in it is lost.
    std::sort(folders.begin(), folders.end(),
              [](const fs::path& a, const fs::path& b) { return a.native().size() > b.native().size(); });
    Error result;
    // A child's path is its parent's plus a name, so the longer path is always removed first:
    // "/in/a/b" before "/in/a". All ages were checked beforehand, so the newer time a parent gets
    // when its child goes does not stop its removal.
    for (const fs::path& folder : folders) {
        if (Error e = quarn::file::remove(Path(folder), false); e.failed() && !result.failed()) result = e;
    }
    if (quarn::log::isEnabled(topic_)) {
        const quarn::string::Str outcome = result.failed() ? quarn::toMessage(result) : quarn::string::Str("success");
        quarn::log::write(topic_, "Pruning directory", quarn::log::makeFields("path", Path(entry.path()), "result", outcome));
    }
    return true;
}

// Contexts are keyed by file name alone: while "a/1.dcm" is in flight, "b/1.dcm" gets none and has
// to be offered again later.
void DirMonitorBase::addContext(const Path& path, bool writing) {
    const Path name = path.filename();
    const Duration first = minFileInterval(path);
    const Duration cap = maxFileInterval(path);
    FileContext* context = nullptr;
    std::uint64_t id = 0;
    {
        const auto held = lock();
        auto [it, inserted] = contexts_.try_emplace(name);
        // Another thread made it since the caller looked: one timer per name.
        if (!inserted) return;
        it->second = std::make_unique<FileContext>();
        context = it->second.get();
        // The id tells this context from a later one of the same name, so a late retry or removal
        // cannot hit the wrong one.
        context->id = id = ++lastId_;
        context->writing = writing;
    }
    quarn::async::TimerOptions options;
    options.delayFirstCall = true;
    options.stopOnSuccess = true;
    options.retryMode = true;
    // The retry delays are asked for by scheduleRetry; the executor's own would
    // only apply where that request failed.
    options.backOff = true;
    options.maxBackOff = cap;
    options.jitter = 0.05;
    // The map owns the context and the callback holds only a plain pointer, which must not be used
    // once onFileHandler returns. Path and id are therefore captured as copies.
    auto started = timerExecutor_.start(
        name.toGenericUtf8(), first,
        [this, path, context, id]() -> Error {
            Error result = onFileHandler(path, *context);
            // The context may be gone now: scheduleRetry finds it by name and id.
            if (result.failed() && !result.is(quarn::error::Code::Cancelled)) scheduleRetry(path, id);
            return result;
        },
        options);
    // The first run may already have finished and removed the context, in which case the handle is
    // not stored. `started` is declared before `held`, so the unused handle is released after the
    // lock is given up, as removeContext also requires.
    const auto held = lock();
    if (!started.hasValue()) throw started.error();
    const auto it = contexts_.find(name);
    if (it != contexts_.end() && it->second->id == id) {
        it->second->timer = std::move(*started);
    }
}

void DirMonitorBase::scheduleRetry(const Path& path, std::uint64_t id) noexcept {
    // The hooks read the configuration, whose lock is never taken under ours.
    const Duration least = minFileInterval(path);
    const Duration most = maxFileInterval(path);
    Duration base, delay;
    std::uint32_t n = 0;
    {
        const auto held = lock();
        const auto it = contexts_.find(path.filename());
        if (it == contexts_.end() || it->second->id != id) return;
        n = it->second->retries;
        // The count stops at its maximum, since wrapping to 0 would restart at the shortest delay.
        // n keeps the value before the increment: with 1 s and a cap of 10 s the bases run 1, 2,
        // 4, 8, 10 s.
        if (it->second->retries < UINT32_MAX) ++it->second->retries;
        base = dirMonitorRetryBase(least, most, n);
        // Jitter is added after the cap, so a delay may pass the maximum by up to 5 %: 10 s can
        // become almost 10.5 s.
        delay = dirMonitorJitter(base);
        quarn::ignore(it->second->timer.triggerIn(delay), "a stopping timer runs no more");
    }
    // Called outside the lock, so an override may itself use contextCount, which takes it.
    onRetryScheduled(path, n, base, delay);
}

// The id check makes a second removal, or one meant for an earlier context of the same name, do
// nothing.
void DirMonitorBase::removeContext(const Path& path, std::uint64_t id) noexcept {
    std::unique_ptr<FileContext> gone;
    {
        const auto held = lock();
        const auto it = contexts_.find(path.filename());
        if (it == contexts_.end() || it->second->id != id) return;
        gone = std::move(it->second);
        contexts_.erase(it);
    }
    // Released outside the lock: the timer's release takes the executor's lock.
    gone.reset();
}

} // namespace edge::service
