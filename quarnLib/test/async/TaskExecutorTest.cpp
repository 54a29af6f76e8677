/*
 * Tests how a TaskExecutor runs callbacks on a ThreadPool and what a Task handle reports when it
 * is joined, stopped or dropped. The executor's service loop occupies one pool thread, so a pool
 * of two runs one task at a time. Promises and futures hold callbacks at known points, which lets
 * a test decide which task has a thread, which waits for one and which stays queued. Where results
 * cannot show the order of events, captured log records do. The last tests cover a dropped task
 * under the global stop, TaskManager and the text of TaskState.
 */
#include "quarnLib/async/TaskExecutor.h"
#include "quarnLib/async/TaskManager.h"
#include "quarnLib/async/Thread.h"
#include "quarnLib/async/ThreadPool.h"
#include "quarnLib/async/currentThread.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/test/support/CaptureSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace quarn::async {
namespace {

using namespace std::chrono_literals;

/// A bounded wait, so that a fault fails the test instead of hanging it.
template <class F>
bool ready(F& future) {
    // Only waits and does not take the value, so the caller can still call get on the future.
    return future.wait_for(30s) == std::future_status::ready;
}

/// Blocks the calling task until its stop is requested.
void waitForOwnStop() {
    // The promise gives the task something to sleep on. A stop requested before the callback is
    // registered is not lost: std::stop_callback then runs it in its constructor, and the wait
    // returns at once.
    std::promise<void> stopped;
    auto seen = stopped.get_future();
    // Declared after the promise, so destroyed before it. The destructor waits for a callback
    // still running on another thread, which keeps set_value from touching a dead promise.
    const std::stop_callback onStop(currentStopToken(), [&] { stopped.set_value(); });
    seen.wait();
}

/// An initialised executor over a pool of `threads` threads (one of which runs
/// the executor's service loop).
class Executor {
public:
    // With initExecutor false the pool is ready but the executor is not. The checks are EXPECT
    // because ASSERT returns from the function, which a constructor does not allow.
    explicit Executor(std::uint64_t threads, bool initExecutor = true)
        : pool("tpool", ThreadPool::Options{threads, false, time::Duration(20s)}), exec("exec", pool) {
        EXPECT_FALSE(pool.init().failed());
        if (initExecutor) {
            EXPECT_FALSE(exec.init().failed());
        }
    }

    // The pool must come first: exec is built over it and has to be destroyed before it.
    ThreadPool pool;
    TaskExecutor exec;
};

// An executor that was never initialised and one that was shut down must answer alike, from start
// and from tryStart: same code, same message, and the location the caller passed in.
TEST(TaskExecutorTest, StartWhenNotInitialisedFailsAndRunsNothing) {
    struct Case {
        const char* name;
        bool initThenDeinit;
    };
    for (const Case& c : {Case{"before init", false}, Case{"after deinit", true}}) {
        SCOPED_TRACE(c.name);
        Executor e(3, c.initThenDeinit);
        if (c.initThenDeinit) e.exec.deinit();
        std::atomic<bool> ran{false};

        const auto here = std::source_location::current();
        auto started = e.exec.start("t", [&] { ran = true; }, here);
        ASSERT_FALSE(started.hasValue());
        EXPECT_TRUE(started.error().is(error::Code::NotInitialized));
        EXPECT_EQ(started.error().message(), "Task executor was shutdown");
        EXPECT_EQ(started.error().location().line(), here.line());

        auto tried = e.exec.tryStart("t", time::Duration(5s), [&] { ran = true; }, here);
        ASSERT_FALSE(tried.hasValue());
        EXPECT_TRUE(tried.error().is(error::Code::NotInitialized));
        EXPECT_EQ(tried.error().message(), "Task executor was shutdown");
        EXPECT_EQ(tried.error().location().line(), here.line());

        // A first deinit without an init in one case, a repeated one in the other; neither may run
        // the refused callbacks.
        e.exec.deinit();
        EXPECT_FALSE(ran.load());
    }
}

TEST(TaskExecutorTest, SecondInitIsRefusedAndInitAfterDeinitRunsTasksAgain) {
    Executor e(3);
    const Error again = e.exec.init();
    EXPECT_TRUE(again.is(error::Code::AlreadyInitialized));
    EXPECT_TRUE(again.message().empty());

    e.exec.deinit();
    // The pool stays initialised throughout; only the executor goes down and comes up again.
    ASSERT_FALSE(e.exec.init().failed());
    std::atomic<bool> ran{false};
    auto task = e.exec.start("again", [&] { ran = true; });
    ASSERT_TRUE(task.hasValue());
    EXPECT_FALSE(task.value().join().failed());
    EXPECT_TRUE(ran.load());
}

TEST(TaskExecutorTest, TryStartWithoutTimeLeftFails) {
    Executor e(3);
    for (const auto wait : {time::Duration(0s), time::Duration(-5ms)}) {
        SCOPED_TRACE(toString(wait));
        std::atomic<bool> ran{false};
        const auto here = std::source_location::current();
        auto tried = e.exec.tryStart("t", wait, [&] { ran = true; }, here);
        ASSERT_FALSE(tried.hasValue());
        EXPECT_TRUE(tried.error().is(error::Code::TryFail));
        // The message quotes the wait as it was given, so -5 ms appears as such and is not rounded
        // up to zero.
        EXPECT_EQ(tried.error().message(), "Exceeded maximum wait time " + toString(wait));
        EXPECT_EQ(tried.error().location().line(), here.line());
        EXPECT_FALSE(ran.load());
    }
}

TEST(TaskExecutorTest, TryStartRunsOnAFreeThreadAndPassesOnThePoolsRefusal) {
    Executor e(2); // one thread for the service loop, one for tasks
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::promise<void> entered;
    auto running = e.exec.tryStart("first", time::Duration(30s), [&] {
        entered.set_value();
        open.wait();
    });
    ASSERT_TRUE(running.hasValue()) << running.error().what();
    auto inside = entered.get_future();
    // Makes sure the first callback really occupies the only task thread. Without this the second
    // try might find that thread free.
    ASSERT_TRUE(ready(inside));

    std::atomic<bool> ran{false};
    auto refused = e.exec.tryStart("second", time::Duration(20ms), [&] { ran = true; });
    ASSERT_FALSE(refused.hasValue());
    EXPECT_TRUE(refused.error().is(error::Code::TryFail));
    // A wait that runs out inside the pool carries another message than the zero and negative
    // waits of the test above, although the code is the same.
    EXPECT_EQ(refused.error().message(), "Empty");

    // The first callback ends only when the gate opens, so this has to come before the join.
    gate.set_value();
    EXPECT_FALSE(running.value().join().failed());
    EXPECT_FALSE(ran.load());
}

TEST(TaskExecutorTest, JoinReturnsTheCallbacksOutcome) {
    const auto thrownAt = std::source_location::current();
    const Error thrown = makeError(error::Code::Db, "database gone", std::nullopt, thrownAt);
    struct Case {
        const char* name;
        std::function<void()> callback;
        error::Code code; // Code(0): no error
        std::string message;
    };
    const std::vector<Case> cases = {
        {"returns", [] {}, error::Code(0), ""},
        {"throws quarn::Error", [&] { throw thrown; }, error::Code::Db, "database gone"},
        {"throws std::runtime_error", [] { throw std::runtime_error("disk full"); }, error::Code::StdRuntime,
         "disk full"},
        {"throws a non-standard exception", [] { throw 42; }, error::Code::StdException, "Unknown exception"},
    };
    // One executor serves the whole table, so an exception from one callback must not spoil the
    // tasks after it.
    Executor e(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = e.exec.start(c.name, c.callback);
        ASSERT_TRUE(task.hasValue());
        const Error result = task.value().join();
        if (c.code == error::Code(0)) {
            EXPECT_FALSE(result.failed()) << result.what();
        } else {
            EXPECT_TRUE(result.is(c.code)) << result.what();
        }
        EXPECT_EQ(result.message(), c.message);
        // join may be repeated and gives the same result.
        EXPECT_EQ(task.value().join().code(), result.code());
    }
    // The table compares only code and message. This run shows that a thrown Error also keeps the
    // location it was made with, not that of the throw.
    auto task = e.exec.start("located", [&] { throw thrown; });
    ASSERT_TRUE(task.hasValue());
    EXPECT_EQ(task.value().join().location().line(), thrownAt.line());
}

TEST(TaskExecutorTest, EmptyHandleJoinsAtOnce) {
    // A handle without a task accepts the same calls as a real one: join and stop report success
    // at once, cancel and release do nothing.
    Task empty;
    EXPECT_FALSE(empty.valid());
    EXPECT_FALSE(empty.join().failed());
    EXPECT_FALSE(empty.stop().failed());
    empty.cancel();
    empty.release();
}

TEST(TaskExecutorTest, StartOnAStoppedThreadIsCancelled) {
    Executor e(3);
    std::stop_source stopped;
    stopped.request_stop();
    // The stop belongs to the calling thread, not to the executor, which is running normally. The
    // refusal therefore comes from the caller's own stop token.
    const auto scope = pushStopScope(stopped.get_token(), "stopped caller");
    std::atomic<bool> ran{false};
    auto task = e.exec.start("t", [&] { ran = true; });
    ASSERT_FALSE(task.hasValue());
    EXPECT_TRUE(task.error().is(error::Code::Cancelled));
    EXPECT_EQ(task.error().message(), "Queue was cancelled");
    EXPECT_FALSE(ran.load());
}

// Each way of asking a running task to stop reaches stopRequested() inside it, and
// returns only after the callback has ended.
TEST(TaskExecutorTest, StopRequestsReachTheRunningCallback) {
    struct Case {
        const char* name;
        std::function<void(std::optional<Task>&)> stop;
    };
    const std::vector<Case> cases = {
        {"stop", [](std::optional<Task>& t) { EXPECT_FALSE(t->stop().failed()); }},
        {"cancel, then join",
         [](std::optional<Task>& t) {
             // The checks after this step need the callback to have ended, hence the join after
             // the request.
             t->cancel();
             EXPECT_FALSE(t->join().failed());
         }},
        {"handle destroyed", [](std::optional<Task>& t) { t.reset(); }},
    };
    Executor e(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<void> entered;
        std::atomic<bool> sawStop{false};
        std::atomic<bool> ended{false};
        auto started = e.exec.start(c.name, [&] {
            // False before the request, so a true seen later is due to the stop made by this case.
            EXPECT_FALSE(stopRequested());
            entered.set_value();
            waitForOwnStop();
            sawStop = stopRequested();
            ended = true;
        });
        ASSERT_TRUE(started.hasValue());
        // Kept in an optional so that the last case can destroy the handle by resetting it.
        std::optional<Task> task(std::move(started.value()));
        auto inside = entered.get_future();
        // The request must not come before the callback has begun: a task stopped while pending
        // completes without running, and both flags below would stay false.
        ASSERT_TRUE(ready(inside));
        c.stop(task);
        EXPECT_TRUE(ended.load());
        EXPECT_TRUE(sawStop.load());
    }
}

TEST(TaskExecutorTest, CallbackMayDropItsOwnHandle) {
    Executor e(3);
    std::optional<Task> handle;
    std::promise<void> stored;
    std::shared_future<void> isStored = stored.get_future().share();
    std::promise<void> dropped;
    auto started = e.exec.start("self", [&] {
        // The callback can begin before start has returned. Waiting here keeps it from resetting
        // the optional while the main thread is still filling it.
        isStored.wait();
        handle.reset(); // must not wait for this very callback
        dropped.set_value();
    });
    ASSERT_TRUE(started.hasValue());
    handle.emplace(std::move(started.value()));
    stored.set_value();
    auto done = dropped.get_future();
    // Set only after the reset returned, so this becomes ready only if dropping the handle did not
    // wait for its own callback.
    EXPECT_TRUE(ready(done));
}

/// A pool of two threads: the service loop and one task thread, which `blocker`
/// holds until the gate opens. `second` is then stuck waiting for a thread, so any
/// task started after it stays in the pending queue.
class BlockedExecutor : public ::testing::Test {
protected:
    // The second task is started only once the blocker is known to be inside its callback, so it
    // cannot get the task thread first.
    void SetUp() override {
        auto started = e.exec.start("blocker", [this] {
            entered.set_value();
            gateOpen.wait();
        });
        ASSERT_TRUE(started.hasValue());
        blocker.emplace(std::move(started.value()));
        auto inside = entered.get_future();
        ASSERT_TRUE(ready(inside));
        auto secondStart = e.exec.start("second", [this] { ++runs; });
        ASSERT_TRUE(secondStart.hasValue());
        second.emplace(std::move(secondStart.value()));
    }

    // Must happen before the members are destroyed: dropping the blocker's handle waits for its
    // callback, which ignores stop requests and ends only when the gate opens.
    void TearDown() override { openGate(); }

    void openGate() {
        // A promise accepts a value once and throws on a second try. Tests open the gate
        // themselves, and TearDown then calls this again.
        if (!gateOpened) gate.set_value();
        gateOpened = true;
    }

    // The order of the members matters. The handles come last, so they are destroyed first, while
    // the gate, the promise and the counter used by the callbacks still exist; the executor goes
    // last.
    Executor e{2};
    std::promise<void> gate;
    std::shared_future<void> gateOpen = gate.get_future().share();
    bool gateOpened = false;
    std::promise<void> entered;
    std::atomic<int> runs{0};
    std::optional<Task> blocker;
    std::optional<Task> second;
};

TEST_F(BlockedExecutor, StoppedPendingTaskCompletesWithoutRunning) {
    std::atomic<bool> ran{false};
    auto pending = e.exec.start("pending", [&] { ran = true; });
    ASSERT_TRUE(pending.hasValue());
    // The task is still queued behind the second one here. Opening the gate first could let it run
    // before the request.
    pending.value().cancel();
    openGate();
    const Error result = pending.value().join();
    EXPECT_TRUE(result.is(error::Code::StopRequested)) << result.what();
    EXPECT_TRUE(result.message().empty());
    EXPECT_FALSE(ran.load());
    EXPECT_FALSE(second->join().failed());
    // Cancelling the pending task leaves the one ahead of it alone, which still runs exactly once.
    EXPECT_EQ(runs.load(), 1);
}

TEST_F(BlockedExecutor, DeinitCompletesPendingTasksAndAwaitsRunningOnes) {
    // The blocker ends only when asked to stop.
    auto stoppable = [] { waitForOwnStop(); };
    openGate();
    ASSERT_FALSE(blocker->join().failed());
    std::promise<void> stoppableEntered;
    auto running = e.exec.start("running", [&] {
        stoppableEntered.set_value();
        stoppable();
    });
    ASSERT_TRUE(running.hasValue());
    // "second" may have taken the thread first: it ends at once.
    ASSERT_FALSE(second->join().failed());
    auto inside = stoppableEntered.get_future();
    ASSERT_TRUE(ready(inside));

    // The thread is taken: "waiting" holds the service loop, the rest stay queued.
    std::atomic<int> ran{0};
    // The running task holds the only task thread and ends only when asked to stop, so this one
    // cannot begin before deinit.
    auto waiting = e.exec.start("waiting", [&] { ++ran; });
    ASSERT_TRUE(waiting.hasValue());
    std::vector<Task> queued;
    for (const char* name : {"p1", "p2"}) {
        auto t = e.exec.start(name, [&] { ++ran; });
        ASSERT_TRUE(t.hasValue());
        queued.push_back(std::move(t.value()));
    }

    // Capturing starts after the tasks are in place, so the records below come from the shutdown
    // and not from starting them.
    test::ScopedCapture capture;
    log::setTopic(log::Topic::TaskExecutor, true);
    const auto here = std::source_location::current();
    // This location must turn up in the results of the tasks that are completed without running.
    e.exec.deinit(here);

    // The running task has ended (it was asked to stop); nothing queued ran.
    EXPECT_FALSE(running.value().join().failed());
    // Tasks that never ran carry the shutdown's message and the location given to deinit. Compare
    // a cancelled pending task, which has the same code but an empty message.
    for (Task& t : queued) {
        const Error result = t.join();
        EXPECT_TRUE(result.is(error::Code::StopRequested));
        EXPECT_EQ(result.message(), "Task excecutor shutdown");
        EXPECT_EQ(result.location().line(), here.line());
    }
    EXPECT_TRUE(waiting.value().join().failed()) << "the task being handed over never got a thread";
    // Counts the callbacks of "waiting", "p1" and "p2" together; any of them running would make it
    // nonzero.
    EXPECT_EQ(ran.load(), 0);

    std::vector<std::string> completing;
    for (const auto& r : capture.records())
        // "waiting" is normally held by the service loop, not queued.
        if (r.message.starts_with("Completing pending task p")) completing.push_back(r.message);
    // The pending tasks are completed in the order in which they were started.
    EXPECT_EQ(completing, (std::vector<std::string>{"Completing pending task p1", "Completing pending task p2"}));

    // Emptied first, so that any record found afterwards must come from the second deinit.
    capture.sink().clear();
    e.exec.deinit(); // a second deinit does nothing
    EXPECT_TRUE(capture.records().empty());
}

// With three threads the service loop takes one, leaving two for the six tasks. Each task has its
// own gate, so the test decides when a thread becomes free and can watch the next task move in.
TEST(TaskExecutorTest, PoolOfNRunsAtMostNMinusOneTasksAndBeginsThemInOrder) {
    constexpr int threads = 3;
    constexpr int tasks = 6;
    Executor e(threads);
    test::ScopedCapture capture;
    log::setTopic(log::Topic::TaskExecutor, true);

    std::vector<std::promise<void>> gates(tasks);
    std::vector<std::shared_future<void>> opens;
    for (auto& g : gates) opens.push_back(g.get_future().share());
    std::mutex m;
    std::condition_variable changed;
    int running = 0;
    int maxRunning = 0;
    int entered = 0;

    std::vector<Task> handles;
    for (int i = 0; i < tasks; ++i) {
        auto t = e.exec.start("t" + std::to_string(i), [&, i] {
            {
                // The lock covers only the counters. Held across the wait on the gate, it would
                // keep the other task from entering and the limit from being reached.
                const std::lock_guard g(m);
                maxRunning = std::max(maxRunning, ++running);
                ++entered;
            }
            changed.notify_all();
            // The vector was filled before the first task started and is not changed afterwards,
            // so the tasks may read their own entries without the lock.
            opens[static_cast<std::size_t>(i)].wait();
            const std::lock_guard g(m);
            --running;
        });
        ASSERT_TRUE(t.hasValue());
        handles.push_back(std::move(t.value()));
    }
    auto enteredAtLeast = [&](int n) {
        std::unique_lock lock(m);
        return changed.wait_for(lock, 30s, [&] { return entered >= n; });
    };
    // No gate is open yet, so the two tasks that entered are inside at the same time, which brings
    // maxRunning to 2.
    ASSERT_TRUE(enteredAtLeast(threads - 1));
    for (int i = 0; i < tasks; ++i) {
        gates[static_cast<std::size_t>(i)].set_value();
        // Ending task i makes room for one more. After gate 0 at least min(6, 0 + 3) = 3 tasks
        // have entered, after gate 3 it is 6, and min keeps it at 6 for the last two gates.
        ASSERT_TRUE(enteredAtLeast(std::min(tasks, i + threads)));
    }
    for (Task& t : handles) EXPECT_FALSE(t.join().failed());
    // Equality checks both sides: less would mean a thread was left idle, more that a task ran
    // beyond the limit.
    EXPECT_EQ(maxRunning, threads - 1);

    std::vector<std::string> begun;
    for (const auto& r : capture.records())
        if (r.message.starts_with("Task begin")) begun.push_back(r.message);
    std::vector<std::string> expected;
    for (int i = 0; i < tasks; ++i) expected.push_back("Task begin t" + std::to_string(i));
    // The capture was set up before the first start, so the list has one entry per task, in the
    // order they were started.
    EXPECT_EQ(begun, expected);
}

TEST(TaskExecutorTest, LogsStateChangesOfATask) {
    Executor e(3);
    test::ScopedCapture capture;
    log::setTopic(log::Topic::TaskExecutor, true);
    auto task = e.exec.start("cleanup", [] {});
    ASSERT_TRUE(task.hasValue());
    // The records are read right after this, so the change to Completed has to be logged before
    // join returns.
    ASSERT_FALSE(task.value().join().failed());
    std::vector<std::string> changes;
    for (const auto& r : capture.records())
        if (r.message.starts_with("Task cleanup state change")) changes.push_back(r.message);
    // Each change ends with the location of the change.
    const std::vector<std::string> expected = {"Task cleanup state change Init => Executing async/",
                                               "Task cleanup state change Executing => Completed async/"};
    // ASSERT, because the loop below indexes changes by the size of expected. Only the beginnings
    // are compared, as the rest of the text depends on where in the library the change is made.
    ASSERT_EQ(changes.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(changes[i].starts_with(expected[i])) << changes[i];
}

// A pool thread that sees the process-wide stop drops work handed to it without
// running it; the task must still complete, or joining it would never return.
// The global stop cannot be undone, so this runs in a child process.
TEST(TaskExecutorDeathTest, TaskDroppedByAStoppingPoolThreadCompletes) {
    // The pool and the executor are set up before the global stop is requested, so the task is
    // accepted and dropped only later. The exit status tells the failures apart: 2 for the setup,
    // 5 for no starter thread, 4 for a refused task, 3 for a wrong outcome.
    EXPECT_EXIT(
        {
            ThreadPool pool("gs", ThreadPool::Options{2, false, time::Duration(20s)});
            TaskExecutor exec("gx", pool);
            if (pool.init().failed() || exec.init().failed()) std::_Exit(2);
            globalStopSource().request_stop();
            std::atomic<bool> ran{false};
            Error result;
            // A thread of its own: its stop token is not the global one.
            auto starter = startThread("starter", [&] {
                // Called from a thread with its own stop source, because a caller whose token is
                // already stopped would be refused before the task reached the pool.
                auto task = exec.tryStart("late", time::Duration(30s), [&] { ran = true; });
                if (!task.hasValue()) std::_Exit(4);
                // Returns only if the dropped task was completed. The main thread reads result
                // after joining the starter, so the two do not race.
                result = task.value().join();
            }, std::stop_source{});
            if (!starter.hasValue()) std::_Exit(5);
            (void)starter.value()->join();
            std::_Exit(!ran.load() && result.is(error::Code::StopRequested) ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

// The manager brings up its own pool and executor with one init. Its tryStart returns just an
// Error and no handle, so the test learns through a promise that the callback ran.
TEST(TaskManagerTest, TryStartNeedsInit) {
    TaskManager manager("mgr", ThreadPool::Options{2, true, time::Duration(20s)});
    const Error before = manager.tryStart("early", time::Duration(1s), [] {});
    EXPECT_TRUE(before.is(error::Code::NotInitialized));
    EXPECT_TRUE(before.message().empty());

    ASSERT_FALSE(manager.init().failed());
    std::promise<void> ran;
    auto hasRun = ran.get_future();
    EXPECT_FALSE(manager.tryStart("detached", time::Duration(30s), [&] { ran.set_value(); }).failed());
    EXPECT_TRUE(ready(hasRun));

    manager.deinit();
    EXPECT_TRUE(manager.tryStart("late", time::Duration(1s), [] {}).is(error::Code::NotInitialized));
    // init builds everything anew.
    ASSERT_FALSE(manager.init().failed());
    // A new promise for the second round, since the first one has already been given its value.
    std::promise<void> ranAgain;
    auto hasRunAgain = ranAgain.get_future();
    EXPECT_FALSE(manager.tryStart("again", time::Duration(30s), [&] { ranAgain.set_value(); }).failed());
    EXPECT_TRUE(ready(hasRunAgain));
}

TEST(TaskStateTest, TextForm) {
    EXPECT_EQ(toString(TaskState::Init), "Init");
    EXPECT_EQ(toString(TaskState::Executing), "Executing");
    EXPECT_EQ(toString(TaskState::Completed), "Completed");
    // A value without a name gives an empty text rather than a failure.
    EXPECT_EQ(toString(static_cast<TaskState>(3)), "");
}

} // namespace
} // namespace quarn::async
