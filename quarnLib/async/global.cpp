/*
 * Owns the process-wide thread pool and the timer and task executors that run on it, and turns
 * stop signals into an orderly shutdown with a time limit. init registers their creation and
 * subscribes onSignal; startTask and startTimer then fetch an executor through member and pass the
 * work on. The first stop signal starts two threads, one that shuts the executors down and one
 * that ends the process if this takes too long. deinit joins the first and stops the second,
 * finding both in the mutex-guarded StopThreads.
 */
#include "quarnLib/async/global.h"

#include "quarnLib/async/ConditionMutex.h"
#include "quarnLib/async/Thread.h"
#include "quarnLib/async/currentThread.h"
#include "quarnLib/async/wait.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/util/Deferred.h"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace quarn::async {

namespace {

struct Singletons {
    Singletons() : pool("DefThrPool"), timers("DefTmrExc", pool), tasks("DefTskExc", pool) {}

    // The pool comes first because both executors take it in their constructors; members are
    // destroyed in reverse order, so it also outlives them.
    ThreadPool pool;
    TimerExecutor timers;
    TaskExecutor tasks;
};

Deferred<Singletons>& singletonsStorage() {
    static Deferred<Singletons> storage;
    return storage;
}

/// The threads the stop handler starts; written by the handler, read by deinit.
struct StopThreads {
    std::mutex mutex;
    std::unique_ptr<Thread> killCord;
    std::unique_ptr<Thread> globalStop;
};

StopThreads& stopThreads() {
    static StopThreads threads;
    return threads;
}

template <class... Pieces>
void logAt(log::Level level, const Pieces&... pieces) noexcept {
    QUARN_LOG(level, pieces...);
}

/// Ends the process with `status`, running no exit handlers or destructors.
[[noreturn]] void endAtOnce(int status) noexcept { ::_exit(status); }

/// An initialisation step that already ran in an earlier, partly failed attempt counts as done.
Error counted(Error e) { return e.is(error::Code::AlreadyInitialized) ? Error() : e; }

void killCordBody() {
    logAt(log::Level::Info, "Kill cord started and triggering in", killCordDelay);
    ConditionMutex local;
    auto lock = local.lock();
    // Nobody else can notify the local condition, so the wait ends through the thread's stop token
    // or after killCordDelay. The predicate ignores the global stop, which onSignal has already
    // requested when this thread starts and which would otherwise disarm the cord at once.
    const bool disarmed = waitFor(
        local, lock, killCordDelay, [] { return stopRequested(internal::IgnoreGlobalStop{}); }, currentStopToken());
    if (!disarmed) {
        logAt(log::Level::Warn, "Fast exit as kill cord triggered after", killCordDelay);
        endAtOnce(1);
    }
    logAt(log::Level::Info, "Kill cord disarmed");
}

template <class Member>
auto member(Member Singletons::*which) noexcept -> ErrorOr<std::reference_wrapper<Member>> {
    auto singletons = singletonsStorage().get();
    if (!singletons.hasValue()) return singletons.error();
    return std::ref(singletons.value().get().*which);
}

/// The platform layer's way to the signal event (see setSignalSubscription).
std::atomic<internal::SignalSubscription>& signalSubscription() noexcept {
    constinit static std::atomic<internal::SignalSubscription> subscription{nullptr};
    return subscription;
}

} // namespace

Error init(std::uint32_t threadCount) noexcept {
    return guarded([&]() -> Error {
        globalInit(threadCount);
        // Subscribed once per process: a second handler would take the first
        // stop signal for a second one and end the process at once.
        static std::once_flag subscribed;
        std::call_once(subscribed, [] {
            if (const internal::SignalSubscription subscribe = signalSubscription().load())
                subscribe(internal::onSignal);
        });
        return Error(std::source_location::current());
    });
}

void globalInit(std::uint32_t threadCount) {
    // threadCount is captured by value because the function runs on first use, after globalInit
    // has returned.
    singletonsStorage().init([threadCount](Singletons& s) {
        const Error pool = counted(s.pool.init(ThreadPool::Options{threadCount, false, time::Duration(std::chrono::seconds(20))}));
        const Error tasks = counted(s.tasks.init());
        const Error timers = counted(s.timers.init());
        // All three steps have run by now; the first failure in the order pool, tasks, timers is
        // reported. If only tasks failed last time, a new attempt can get AlreadyInitialized from
        // the pool, and counted lets that pass.
        for (const Error* e : {&pool, &tasks, &timers})
            if (e->failed()) return *e;
        return Error(std::source_location::current());
    });
}

void globalDeinit() {
    singletonsStorage().deinit([](Singletons& s) {
        // The executors go before the pool they run on.
        s.tasks.deinit();
        s.timers.deinit();
        s.pool.deinit();
    });
}

void deinit() noexcept {
    globalDeinit();
    Thread* globalStop = nullptr;
    Thread* killCord = nullptr;
    {
        // Only the pointers are copied under the mutex; holding it through the joins could block
        // onSignal.
        const std::lock_guard lock(stopThreads().mutex);
        globalStop = stopThreads().globalStop.get();
        killCord = stopThreads().killCord.get();
    }
    // The kill cord stays armed until this join returns, so a shutdown that hangs here still ends
    // with status 1. Both pointers are null when no stop signal came.
    if (globalStop) (void)globalStop->join();
    if (killCord) (void)killCord->stop(true);
    internal::clearCurrentThread();
}

ErrorOr<Task> startTask(string::Str name, std::function<void()> body, const std::source_location& location) noexcept {
    auto tasks = defaultTaskExecutor();
    if (!tasks.hasValue()) return tasks.error();
    return tasks.value().get().start(std::move(name), std::move(body), location);
}

ErrorOr<Timer> startTimer(string::Str name, time::Duration delay, TimerExecutor::Callback callback,
                          TimerOptions options, const std::source_location& location) noexcept {
    auto timers = defaultTimerExecutor();
    if (!timers.hasValue()) return timers.error();
    return timers.value().get().start(std::move(name), delay, std::move(callback), std::move(options), location);
}

ErrorOr<std::reference_wrapper<ThreadPool>> defaultThreadPool() noexcept { return member(&Singletons::pool); }
ErrorOr<std::reference_wrapper<TimerExecutor>> defaultTimerExecutor() noexcept { return member(&Singletons::timers); }
ErrorOr<std::reference_wrapper<TaskExecutor>> defaultTaskExecutor() noexcept { return member(&Singletons::tasks); }

namespace internal {

// Must be called before the first init: call_once completes its step even with a null subscription
// and does not repeat it.
void setSignalSubscription(SignalSubscription subscription) noexcept { signalSubscription().store(subscription); }

void onSignal(plat::Signal signal) {
    logAt(log::Level::Debug, "Caught signal", signal);
    switch (signal) {
    case plat::Signal::Reload:
        logAt(log::Level::Warn, "Reload request");
        return;
    case plat::Signal::Interrupt:
    case plat::Signal::Quit:
        break;
    default:
        return;
    }
    // Checked before the mutex is taken, so a second stop signal does not wait for it.
    if (!mainThread()->requestStop()) {
        logAt(log::Level::Error, "Fast exit initiated");
        endAtOnce(1);
    }
    logAt(log::Level::Warn, "Global stop initiated, setting up kill cord and shutting down global async executors");
    const std::lock_guard lock(stopThreads().mutex);
    auto& threads = stopThreads();
    threads.killCord.reset();
    threads.killCord = std::make_unique<Thread>("KillCord", killCordBody, std::stop_source(), std::source_location{});
    // Without a kill cord nothing would limit the shutdown, so it is not begun.
    if (Error e = threads.killCord->start(); e.failed()) {
        logAt(log::Level::Warn, "Fast exit as kill cord could not be started", e);
        endAtOnce(1);
    }
    // The shutdown may wait for work that does not end soon; it runs apart so
    // that this thread can take a second stop signal meanwhile.
    threads.globalStop = std::make_unique<Thread>("GlobalStop", globalDeinit, std::stop_source(), std::source_location{});
    // If the thread does not start, the shutdown runs here, still limited by the armed kill cord.
    if (threads.globalStop->start().failed()) globalDeinit();
}

} // namespace internal

} // namespace quarn::async
