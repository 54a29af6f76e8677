#pragma once
// quarn::async::TaskManager: a named thread pool with a task executor over it,
// built from the pool's options and torn down together.
//
// The executor's service loop occupies one pool thread, so a pool of N threads
// runs at most N-1 tasks at a time. Tasks started through the manager run on
// detached from the caller: no handle is kept.

#include "quarnLib/async/TaskExecutor.h"
#include "quarnLib/async/ThreadPool.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/time/Duration.h"

#include <functional>
#include <optional>
#include <source_location>

namespace quarn::async {

class TaskManager {
public:
    TaskManager(string::Str name, ThreadPool::Options options);
    TaskManager(const TaskManager&) = delete;
    TaskManager& operator=(const TaskManager&) = delete;
    /// Shuts the executor down, then the pool.
    ~TaskManager();

    /// Builds (anew) and initialises the pool and the executor; on an error both are
    /// torn down again and the error is returned.
    Error init() noexcept;
    /// Starts a task on a pool thread that must be free within `maxWait` (see
    /// TaskExecutor::tryStart). NotInitialized without a message before init.
    Error tryStart(string::Str name, time::Duration maxWait, std::function<void()> fn,
                   const std::source_location& location = std::source_location::current()) noexcept;
    /// Deinitialises and destroys the executor, then destroys the pool.
    void deinit() noexcept;

    const string::Str& name() const noexcept { return name_; }

private:
    std::optional<ThreadPool> pool_;
    std::optional<TaskExecutor> executor_;
    string::Str name_;
    ThreadPool::Options options_;
};

} // namespace quarn::async
