#include "quarnLib/file/PathMonitor.h"

#include "quarnLib/async/currentThread.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/error/fatality.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/file/PathMonitorWatcher.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/string/enumNames.h"
#include "quarnLib/string/toMessage.h"

#include <pthread.h>

#include <exception>
#include <utility>

namespace quarn::file {

PathMonitor::PathMonitor(string::StrView name, std::source_location location)
    : threadName_(string::Str("Pathmonitor-") + string::Str(name)), location_(location),
      identity_(threadName_, location) {}

PathMonitor::~PathMonitor() { stop(); }

void PathMonitor::stop() noexcept {
    {
        // Taken only to fence start(): a start running now finishes before the stop.
        auto held = lock_.lockAt(std::source_location::current());
        stopped_ = true;
    }
    if (!thread_.joinable()) {
        watcher_.reset();
        return;
    }
    if (thread_.get_id() == std::this_thread::get_id())
        error::fatality(toMessage("Path monitor stopped or destroyed by its own callback:", threadName_),
                        std::source_location::current());
    // Stop first, so that changes still queued are ignored; the join waits for a
    // callback that is already running.
    identity_.requestStop();
    thread_.request_stop();
    watcher_->wake();
    thread_.join();
    watcher_.reset();
}

Error PathMonitor::start(std::optional<Path> path, std::optional<Callback> callback) noexcept {
    const auto location = std::source_location::current();
    return guarded([&]() -> Error {
        auto held = lock_.lockAt(location);
        if (stopped_) return makeError(error::Code::InvalidState, "Path monitor stopped", std::nullopt, location);
        if (started_) return makeError(error::Code::InvalidParam, "Path monitor already started", std::nullopt, location);
        if (path) {
            path_ = std::move(*path);
        } else if (path_.empty()) {
            return makeError(error::Code::InvalidParam, "No path provided", std::nullopt, location);
        }
        if (callback) {
            callback_ = std::move(*callback);
        } else if (!callback_) {
            return makeError(error::Code::InvalidParam, "No callback provided", std::nullopt, location);
        }
        // A watcher left behind by a failed start is replaced; no thread used it.
        watcher_.reset();
        watcher_ = std::make_unique<PathMonitorWatcher>();
        QUARN_LOG_AT(log::Topic::PathMonitor, location, "Starting watch", path_);
        if (Error e = watcher_->watchTree(path_, location); e.failed()) return e;
        if (Error e = identity_.start(); e.failed()) return e;
        // The thread starts after the watches exist: changes made from here on
        // are queued by the kernel and delivered once start has returned.
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
        started_ = true;
        return Error();
    }, location);
}

void PathMonitor::run(const std::stop_token& stop) {
    const Scope<> prepared = async::internal::setUpThread();
    const auto bound = async::bindExternalThread(identity_);
    // The OS keeps at most 15 bytes of a thread name.
    ::pthread_setname_np(::pthread_self(), threadName_.substr(0, 15).c_str());
    const PathMonitorWatcher::Sink sink = [this, &stop](const std::string& folder, string::StrView name,
                                                         Action action) {
        handleFileAction(stop, folder, name, action);
    };
    while (watcher_->waitAndDispatch(stop, sink)) {
    }
}

void PathMonitor::handleFileAction(const std::stop_token& stop, const std::string& folder, string::StrView name,
                                   Action action) {
    if (stop.stop_requested() || async::stopRequested()) return;
    // Waiting is safe: only start takes this lock, and never for long. Dropping
    // the change instead would lose what arrives while a second start runs.
    const auto held = lock_.lockAt(std::source_location::current());
    try {
        Path path(folder);
        QUARN_LOG(log::Topic::PathMonitor, "Detected change", path, Path(name), string::enumName(action));
        if (!name.empty()) path /= name;
        callback_(path, action);
    } catch (const std::exception& e) {
        QUARN_LOG(log::Level::Error, "Callback threw", e.what());
    } catch (...) {
        // Anything else would end the thread and with it the program.
        QUARN_LOG(log::Level::Error, "Callback threw", "an exception of unknown type");
    }
}

} // namespace quarn::file
