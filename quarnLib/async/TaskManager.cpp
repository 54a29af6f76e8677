/*
 * Pairs a thread pool with an executor that keeps a reference to it, so init builds the pool first
 * and every teardown ends the executor first.
 */
#include "quarnLib/async/TaskManager.h"

#include "quarnLib/error/Code.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/util/Scope.h"

#include <exception>
#include <utility>

namespace quarn::async {

TaskManager::TaskManager(string::Str name, ThreadPool::Options options)
    : name_(std::move(name)), options_(options) {}

TaskManager::~TaskManager() { deinit(); }

Error TaskManager::init() noexcept {
    return guarded([&]() -> Error {
        // Runs deinit on each early return or exception, so a failed init leaves both members
        // empty.
        Scope<> guard([this] { deinit(); });
        // On a repeated init this waits for the previous run's tasks while their pool still
        // exists.
        executor_.reset();
        pool_.reset();
        pool_.emplace(name_, options_);
        if (auto error = pool_->init(options_); error.failed()) return error;
        executor_.emplace(name_, *pool_);
        if (auto error = executor_->init(); error.failed()) return error;
        guard.release();
        return Error();
    });
}

Error TaskManager::tryStart(string::Str name, time::Duration maxWait, std::function<void()> fn,
                            const std::source_location& location) noexcept {
    // Also the answer after deinit or a failed init.
    if (!executor_) return makeError(error::Code::NotInitialized, string::Str());
    auto started = executor_->tryStart(std::move(name), maxWait, std::move(fn), location);
    if (!started.hasValue()) return started.error();
    // The task runs on without a handle: its reference goes without a release.
    started.value().context_.reset();
    return Error();
}

// A second call finds both members empty and does nothing.
void TaskManager::deinit() noexcept {
    if (executor_) {
        executor_->deinit(std::source_location::current());
        executor_.reset();
    }
    pool_.reset();
}

} // namespace quarn::async
