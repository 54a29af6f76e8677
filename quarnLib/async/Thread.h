#pragma once
// quarn::async::Thread: a named program thread with a body and a stop source.
//
// A Thread is created stopped. `start` launches an OS thread that runs the
// installed thread setup (internal::setThreadSetup), names itself after the
// Thread (the first 15 bytes, the OS limit), becomes the current Thread
// of that OS thread (see currentThread.h), runs the body and records its outcome:
// no error, or the Error made from the standard exception the body ended with.
// `join` waits for the OS thread and returns that outcome; after a join the Thread
// may be started again. Every start replaces the stop source by a new one, so a
// stop requested on the source given to the constructor, or on tokens taken
// before, does not reach a later run.
//
// A join from the Thread's own body (directly, through stop(true) or through the
// destructor) is refused with an Error instead of deadlocking. Destroying the
// Thread from its own body is therefore safe: the OS thread is detached and its
// remaining bookkeeping touches nothing of the destroyed object.

#include "quarnLib/error/Error.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/util/Scope.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <source_location>
#include <stop_token>
#include <thread>

namespace quarn::async {

class Thread {
public:
    using Body = std::function<void()>;

    /// A Thread that runs `body`; it shares `stopSource` until its first start.
    Thread(string::Str name, Body body, std::stop_source stopSource,
           std::source_location location = std::source_location::current());
    /// A Thread without a body (an identity for a thread the program did not start).
    Thread(string::Str name, std::source_location location) noexcept;
    /// Empty name, no body, an empty location.
    Thread() noexcept;

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    /// Requests stop and joins (the outcome is discarded).
    virtual ~Thread();

    /// Starts the OS thread. Code ThreadAlreadyStarted with the Thread's name as
    /// message when it was started and not joined since. A Thread without a body
    /// only gets a new stop source.
    Error start() noexcept;
    /// Requests stop; with `join` (and a body) waits and returns the outcome.
    Error stop(bool join) noexcept;
    /// Waits for the OS thread, if one is held, and returns the body's outcome.
    Error join() noexcept;

    /// The Thread's stop token (of the source of the current run).
    std::stop_token stopToken() const noexcept;
    /// True only when this call made the stop request.
    bool requestStop() noexcept;

    const string::Str& name() const noexcept { return name_; }
    const std::source_location& location() const noexcept { return location_; }
    /// OS identifier (gettid) of the thread last run; 0 before the first run.
    std::uint32_t threadId() const noexcept;
    /// The pthread handle of the thread last run; empty before the first run.
    std::optional<pthread_t> handle() const noexcept;

    /// Records the calling OS thread's id and handle and makes this Thread its
    /// current Thread (logs "Setting current thread" on the Thread topic).
    void setCurrentAttributes(const std::source_location& at = std::source_location::current()) noexcept;

private:
    /// What the OS thread writes after its body; shared so that it outlives a
    /// Thread destroyed from its own body.
    struct Outcome {
        Error result;
    };

    void runHook(const Body& body, const std::shared_ptr<Outcome>& outcome);

    string::Str name_;
    std::optional<std::thread> thread_;
    Body body_;
    std::stop_source stopSource_;
    mutable std::mutex mutex_;
    std::source_location location_;
    std::uint32_t threadId_ = 0;
    std::optional<pthread_t> handle_;
    std::shared_ptr<Outcome> outcome_;
};

/// Stands for an OS thread that the program did not start (the process main
/// thread): it has no body, is never started, and is the current Thread of the
/// constructing thread until destroyed; then the Thread that was current before
/// is current again.
class MockedThread : public Thread {
public:
    MockedThread(string::Str name, std::stop_source& stopSource);
    ~MockedThread() override;

private:
    Thread* previous_ = nullptr;
};

/// Creates and starts a Thread; returns it, or the start's Error.
ErrorOr<std::unique_ptr<Thread>> startThread(string::Str name, Thread::Body body, std::stop_source stopSource,
                                             std::source_location location = std::source_location::current()) noexcept;

/// The process-wide stop source; a stop requested on it is the global stop.
std::stop_source& globalStopSource() noexcept;

namespace internal {
/// The number of Thread bodies running at the moment.
std::atomic<std::uint32_t>* runningThreadCount() noexcept;
/// The MockedThread "Main", bound to the process main thread during static
/// initialisation; its stop source is the global one.
MockedThread* mainThread() noexcept;

/// Prepares the calling OS thread for a run and returns what undoes that when the
/// run ends.
using ThreadSetup = Scope<> (*)() noexcept;
/// Installs how the OS threads that the library starts from now on are prepared
/// (null: not at all) and returns the setup it replaces. The platform layer installs
/// one while its fatal-signal handlers are on (plat/crashSignals.h).
ThreadSetup setThreadSetup(ThreadSetup setup) noexcept;
/// Runs the installed setup on the calling thread; an empty Scope without one.
/// Every OS thread the library starts calls it first and keeps the Scope to its end.
Scope<> setUpThread() noexcept;
} // namespace internal

} // namespace quarn::async
