// The life of one file in a watched folder: admission, enqueueing and the
// handler run that walks its context through OWN, OPEN, HANDLE, REMOVE and REJECT.

#include "edgeLib/service/DirMonitor.h"

#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/async/currentThread.h"
#include "quarnLib/async/wait.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/error/fatality.h"
#include "quarnLib/error/ignore.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/file/move.h"
#include "quarnLib/file/ownership.h"
#include "quarnLib/file/remove.h"
#include "quarnLib/file/status.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/string/enumNames.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/util/Scope.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <exception>

namespace edge::service {

using quarn::Error;
using quarn::file::Path;
using quarn::log::Level;
using quarn::time::Duration;

namespace {

enum class DirMonitorWriter { None, Present, Unknown };

/// Whether someone holds the file open for writing, by a read lease: the kernel
/// grants one only while no descriptor of the file is open for writing. Unknown
/// where leases are not permitted (the file belongs to another user and the
/// process lacks CAP_LEASE, or the file system has none).
DirMonitorWriter dirMonitorWriterOf(int descriptor) {
    if (::fcntl(descriptor, F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(descriptor, F_SETLEASE, F_UNLCK);
        return DirMonitorWriter::None;
    }
    return errno == EAGAIN ? DirMonitorWriter::Present : DirMonitorWriter::Unknown;
}

struct DirMonitorIdentity {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtimeNs = 0;
};

std::int64_t dirMonitorMtimeNs(const struct stat& info) {
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

/// The entry at `path` itself (no link followed).
DirMonitorIdentity dirMonitorIdentityOf(const Path& path) {
    struct stat info {};
    if (::lstat(path.fsPath().c_str(), &info) != 0) return {};
    return {true, info.st_dev, info.st_ino, static_cast<std::uint64_t>(info.st_size), dirMonitorMtimeNs(info)};
}

bool dirMonitorIsConsole() {
    const quarn::Quarn::LibApp* app = quarn::Quarn::LibApp::running();
    return app == nullptr || app->isConsole();
}

} // namespace

bool DirMonitorBase::namesOpenFile(const Path& path, const quarn::file::Stream& stream) noexcept {
    struct stat held {};
    if (!stream.isOpen() || ::fstat(stream.handle(), &held) != 0) return false;
    const DirMonitorIdentity named = dirMonitorIdentityOf(path);
    return named.present && named.device == held.st_dev && named.inode == held.st_ino;
}

bool DirMonitorBase::canProcessPath(const Path& path) noexcept {
    try {
        if (!recursive_ && !(path.parent() == path_)) {
            QUARN_LOG(topic_, "Ignoring not direct child", path);
            return false;
        }
        if (quarn::file::isWithin(path, rejectedDir(), true) || quarn::file::isWithin(path, ignoredDir(), true))
            return false;
        // The entry itself: a link is never followed.
        struct stat info {};
        if (::lstat(path.fsPath().c_str(), &info) != 0) {
            const int err = errno;
            if (err == ENOENT || err == ENOTDIR) {
                QUARN_LOG(topic_, "Ignoring not present", path);
                return false;
            }
            throw Error(quarn::error::systemCode(err), quarn::toMessage("Failed to lstat", path));
        }
        if (S_ISREG(info.st_mode)) return true;
        if (S_ISDIR(info.st_mode)) return false;
        // A link, FIFO, socket or device: moved aside, never opened.
        const Path target = ignoredDir() / path.filename();
        QUARN_LOG(std::pair(Level::Warn, topic_), "Ignoring irregular", path, "moving to", target);
        quarn::file::moveNoReplace(path, target).value();
        return false;
    } catch (const std::exception& e) {
        QUARN_LOG(std::pair(Level::Warn, topic_), "Failed to determine if path is processable", path, e.what());
        return false;
    }
}

void DirMonitorBase::enqueueFile(const Path& path, bool kick, std::optional<Action> action) noexcept {
    try {
        if (!canProcessPath(path) || !acceptsFile(path)) return;
        // A writer's change marks the file as open for writing until its close
        // (or a move to the name) is reported.
        const bool writing = action == Action::Add || action == Action::Modified;
        const bool finished = action == Action::Closed || action == Action::Moved;
        const Path name = path.filename();
        // Read before the lock: the hook reads the configuration, and records take
        // the configuration's lock too, which is never taken under ours.
        const Duration kickIn = kick ? minFileInterval(path) : Duration();
        bool known = false;
        {
            const auto held = lock();
            const auto it = contexts_.find(name);
            if (it != contexts_.end()) {
                known = true;
                FileContext& context = *it->second;
                if (writing) context.writing = true;
                if (finished) context.writing = false;
                if (kick) quarn::ignore(context.timer.triggerIn(kickIn), "a stopping timer runs no more");
            }
        }
        if (known) {
            QUARN_LOG(topic_, "File already being processed", name);
            return;
        }
        addContext(path, writing);
        QUARN_LOG(std::pair(Level::Info, topic_), "Successfully enqueued", name);
    } catch (const std::exception& e) {
        QUARN_LOG(std::pair(Level::Error, topic_), "Failed to enqueue", path, e.what());
    }
}

/// The steps of one handler run that need the folder's private parts.
struct DirMonitorRun {
    DirMonitorBase& folder;
    const Path& path;
    DirMonitorFileContext& context;
    /// Set when the name no longer leads to a regular file (a link or FIFO took it).
    bool notRegular = false;

    quarn::log::Topic topic() const { return folder.topic_; }

    /// Whether the name still leads to the file this context opened.
    bool sameFile() const {
        const DirMonitorIdentity now = dirMonitorIdentityOf(path);
        return now.present && (!context.identified || (now.device == context.device && now.inode == context.inode));
    }

    /// Whether the file this context opened still has the size and modification
    /// time that OPEN found complete (true when the name leads elsewhere now).
    bool unchangedSinceOpen() const {
        const DirMonitorIdentity now = dirMonitorIdentityOf(path);
        return !now.present || (now.size == context.seenSize && now.mtimeNs == context.seenMtimeNs);
    }

    /// A file that took the name meanwhile (or the file itself, changed since it
    /// was taken) is left where it is and enqueued afresh.
    void handOver(const char* why = "File was replaced while in flight, keeping") {
        QUARN_LOG(std::pair(Level::Warn, topic()), why, path);
        context.stream.close();
        folder.removeContext(path, context.id);
        folder.enqueueFile(path, false);
    }

    void openStream() {
        context.stream.close();
        if (Error e = context.stream.openRegular(path)) {
            notRegular = e.is(quarn::error::Code::InvalidParam);
            throw e;
        }
        struct stat info {};
        if (::fstat(context.stream.handle(), &info) != 0)
            throw Error(quarn::error::systemCode(), quarn::toMessage("Failed to stat", path));
        if (context.identified && (info.st_dev != context.device || info.st_ino != context.inode)) {
            // Another file took the name: it starts again from ownership.
            context.stream.close();
            context.identified = false;
            context.state = DirMonitorFileState::OWN;
            return;
        }
        context.device = info.st_dev;
        context.inode = info.st_ino;
        context.identified = true;
    }

    /// OWN: the file is opened (no link followed, no blocking) and owned through
    /// that descriptor.
    Error own() {
        QUARN_LOG(topic(), "Owning", path);
        // Ownership adopts whatever file the name leads to now.
        context.identified = false;
        try {
            openStream();
        } catch (const std::exception& e) {
            return failedOpen(e);
        }
        // An inode with other links is a file outside the folder too: it is
        // handled as it is, its owner and mode left alone.
        if (struct stat info {}; ::fstat(context.stream.handle(), &info) == 0 && info.st_nlink > 1) {
            QUARN_LOG(std::pair(Level::Info, topic()), "File has other links, keeping its owner and mode", path,
                      static_cast<std::uint64_t>(info.st_nlink));
            context.state = DirMonitorFileState::OPEN;
            return Error();
        }
        if (Error e = quarn::file::takeOwnership(context.stream.handle(), path)) {
            if (!dirMonitorIsConsole()) {
                QUARN_LOG(std::pair(Level::Error, topic()), "Failed to take ownership", path, e);
                return e;
            }
            QUARN_LOG(std::pair(Level::Warn, topic()), "Failed to take ownership", path, e);
        } else {
            QUARN_LOG(topic(), "Successfully owned", path);
        }
        context.state = DirMonitorFileState::OPEN;
        return Error();
    }

    Error failedOpen(const std::exception& e) {
        const auto* error = dynamic_cast<const Error*>(&e);
        if (notRegular) {
            // Something other than a regular file took the name: admission moves
            // it aside.
            folder.removeContext(path, context.id);
            static_cast<void>(folder.canProcessPath(path));
            return Error();
        }
        QUARN_LOG(std::pair(Level::Warn, topic()), "Failed to open", path, e.what());
        return error != nullptr ? *error : Error::fromStdException(e, std::nullopt, std::source_location::current());
    }

    /// OPEN: waits for the complete file, then checks its size.
    Error open() {
        QUARN_LOG(topic(), "Opening", path);
        try {
            if (!context.stream.isOpen()) {
                openStream();
                if (context.state == DirMonitorFileState::OWN) return Error();
            }
            struct stat info {};
            if (::fstat(context.stream.handle(), &info) != 0)
                throw Error(quarn::error::systemCode(), quarn::toMessage("Failed to get file length", path));
            const auto size = static_cast<std::uint64_t>(info.st_size);
            const std::int64_t mtimeNs = dirMonitorMtimeNs(info);
            const auto steadyNow = std::chrono::steady_clock::now();
            if (size != context.seenSize || mtimeNs != context.seenMtimeNs) {
                context.seenSize = size;
                context.seenMtimeNs = mtimeNs;
                context.seenSince = steadyNow;
            }
            const Duration settle = folder.minFileInterval(path);
            const std::int64_t wallNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count();
            const bool settled = steadyNow - context.seenSince >= settle.chrono() || wallNs - mtimeNs >= settle.count();
            const DirMonitorWriter writer = dirMonitorWriterOf(context.stream.handle());
            const bool closed =
                writer == DirMonitorWriter::None || (writer == DirMonitorWriter::Unknown && !context.writing);
            if (!settled || !closed) {
                // Not complete yet: no descriptor is held while waiting.
                context.stream.close();
                return quarn::makeError(quarn::error::Code::BackOffNeeded, quarn::toMessage("File not complete", path));
            }
            const std::uint64_t maxSize = folder.settings_.maxFileSize();
            if (size == 0 || size > maxSize) {
                context.stream.close();
                if (size == 0) {
                    QUARN_LOG(std::pair(Level::Warn, topic()), "Empty file, not processing", path);
                } else {
                    QUARN_LOG(std::pair(Level::Warn, topic()), "File size exceeds max, not processing", path, size,
                              maxSize);
                }
                const Path target = folder.ignoredDir() / path.filename();
                QUARN_LOG(std::pair(Level::Warn, topic()), "Moving ignored file", path, target);
                if (!sameFile()) {
                    handOver();
                    return Error();
                }
                quarn::file::moveNoReplace(path, target).value();
                folder.removeContext(path, context.id);
                throw quarn::makeError(quarn::error::Code::InvalidParam,
                                       quarn::toMessage("Size is not processable, file ignored", path), std::nullopt);
            }
        } catch (const std::exception& e) {
            return failedOpen(e);
        }
        QUARN_LOG(topic(), "Successfully opened", path);
        context.state = DirMonitorFileState::HANDLE;
        return Error();
    }
};

Error DirMonitorBase::onFileHandler(Path path, FileContext& context) {
    {
        auto held = lock();
        // A waiting run holds no descriptor: the file is opened only once a turn is free.
        quarn::async::waitUntil(*this, held, [this] { return openRuns_ < openBound_; },
                                quarn::async::currentStopToken());
        if (openRuns_ >= openBound_)
            return quarn::makeError(quarn::error::Code::Cancelled,
                                    quarn::toMessage("File context was terminated", path), std::nullopt);
        ++openRuns_;
    }
    const std::uint64_t id = context.id;
    const quarn::Scope endTurn([&] {
        // Only this run drops its own context: while it is alive, its file is this run's to close.
        if (contextAlive(path, id)) context.stream.close();
        {
            const auto held = lock();
            --openRuns_;
        }
        notifyAll();
    });
    return runFile(path, context);
}

Error DirMonitorBase::runFile(const Path& path, FileContext& context) {
    ++context.attempts;
    QUARN_LOG(topic_, "On file handler", path, quarn::string::enumName(context.state), context.attempts);
    DirMonitorRun run{*this, path, context};
    const std::uint64_t id = context.id;
    for (;;) {
        if (quarn::async::stopRequested())
            return quarn::makeError(quarn::error::Code::Cancelled, quarn::toMessage("File context was terminated", path),
                                    std::nullopt);
        if (!quarn::file::exists(path)) {
            removeContext(path, id);
            QUARN_LOG(std::pair(Level::Debug, topic_), "File does not exist", path);
            return Error();
        }
        switch (context.state) {
        case FileState::OWN: {
            if (Error e = run.own(); e.failed() || !contextAlive(path, id)) return e;
            break;
        }
        case FileState::OPEN: {
            if (Error e = run.open()) {
                if (e.is(quarn::error::Code::BackOffNeeded)) QUARN_LOG(topic_, "Backing-off requested for", path, e);
                return e;
            }
            if (!contextAlive(path, id)) return Error();
            break;
        }
        case FileState::HANDLE: {
            // A service may read the file by its name too: only while the name
            // still leads to the file open does an attempt go on.
            if (!run.sameFile()) {
                run.handOver();
                return Error();
            }
            if (!context.stream.isOpen()) {
                // Closed when the last attempt's run ended: taken afresh, as a new file is.
                context.state = FileState::OWN;
                break;
            }
            QUARN_LOG(topic_, "Handling", path);
            if (context.handled < UINT32_MAX) ++context.handled;
            quarn::ErrorOr<bool> result = handleFile(path, context.stream, context.handled);
            if (result.hasValue()) {
                if (*result) {
                    context.stream.close();
                    QUARN_LOG(topic_, "Successfully handled", path);
                    context.state = FileState::REMOVE;
                } else {
                    QUARN_LOG(std::pair(Level::Warn, topic_), "Rejected", path);
                    context.state = FileState::REJECT;
                }
                break;
            }
            const Error e = result.error();
            if (e.is(quarn::error::Code::BackOffNeeded)) {
                QUARN_LOG(topic_, "Backing-off requested for", path, e);
            } else {
                QUARN_LOG(std::pair(Level::Warn, topic_),
                          quarn::string::Str("Failed to handle " + path.toGenericUtf8() + " " +
                                             std::string(e.message()) + " (attempt=" +
                                             std::to_string(context.handled) + ")"));
            }
            return e;
        }
        case FileState::REMOVE: {
            QUARN_LOG(topic_, "Removing", path);
            if (!run.sameFile()) {
                run.handOver();
                return Error();
            }
            // Written to since it was found complete: what was handled may lack
            // the latest bytes, so the file is kept and taken again.
            if (!run.unchangedSinceOpen()) {
                run.handOver("File changed while in flight, keeping");
                return Error();
            }
            if (Error e = quarn::file::remove(path, false)) {
                QUARN_LOG(std::pair(Level::Warn, topic_), "Failed to remove", path, e);
                return e;
            }
            QUARN_LOG(topic_, "Successfully removed", path);
            removeContext(path, id);
            return Error();
        }
        case FileState::REJECT: {
            QUARN_LOG(topic_, "Rejecting", path);
            context.stream.close();
            if (!run.sameFile()) {
                run.handOver();
                return Error();
            }
            const Path target = rejectedDir() / path.filename();
            QUARN_LOG(std::pair(Level::Warn, topic_), "File rejected will not retry", path, "moving to", target);
            quarn::ErrorOr<Path> moved = quarn::file::moveNoReplace(path, target);
            if (!moved.hasValue()) {
                QUARN_LOG(std::pair(Level::Warn, topic_), "Failed to reject", path, moved.error());
                return moved.error();
            }
            removeContext(path, id);
            return Error();
        }
        default:
            quarn::error::fatality(quarn::toMessage("Corrupt context state", static_cast<std::uint32_t>(context.state)),
                                   std::source_location::current());
        }
    }
}

bool DirMonitorBase::contextAlive(const Path& path, std::uint64_t id) noexcept {
    const auto held = lock();
    const auto it = contexts_.find(path.filename());
    return it != contexts_.end() && it->second->id == id;
}

} // namespace edge::service
