/*
 * Runs a thread pool through its public calls and checks which slot thread takes the work, what a
 * reservation reports back and what the pool logs. The usual path is init, allocate, join, deinit;
 * a Gate keeps a slot occupied while another call is tried against the full pool. Log checks count
 * captured messages by their text, so rewording the pool's log lines breaks them. Work captures
 * the test's locals by reference, so it has to end before those locals go out of scope.
 */
#include "quarnLib/async/ThreadPool.h"
#include "quarnLib/async/Thread.h"
#include "quarnLib/async/currentThread.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/test/support/OsThreadName.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarn::async {
namespace {

using namespace std::chrono_literals;

// The default idle time of 20 s is long against the millisecond waits used here, so slot threads
// do not normally idle out in the middle of a test. The test of idle exit passes 20 ms instead.
ThreadPool::Options options(std::uint64_t threads, bool idleExit,
                            time::Duration idle = time::Duration(std::chrono::seconds(20))) {
    return ThreadPool::Options{threads, idleExit, idle};
}

using test::osThreadName;

/// A gate that work waits on, opened by the test; bounded so a fault fails instead of hanging.
struct Gate {
    // Must stay declared before the shared future, because members are initialised in declaration
    // order and the future is taken from this promise. It can be set only once per gate.
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    // The result is dropped on purpose: after 30 s the work simply goes on, and the test's own
    // expectations have to catch the difference.
    void wait() const { (void)opened.wait_for(30s); }
};

// Counts records, not occurrences, and matches the text anywhere in a message. A prefix such as
// "Loop exit due to idle timeout after" therefore also finds the message that ends in "20ms".
std::size_t countMessages(const test::ScopedCapture& capture, const std::string& text) {
    const auto records = capture.records();
    return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [&](const test::Record& r) {
        return r.message.find(text) != std::string::npos;
    }));
}

TEST(ThreadPoolTest, IdleExitPoolStartsSlotThreadsOnDemandAndHandsOutAtMostItsSlots) {
    test::ScopedCapture capture;
    // Switched on before the pool is built, so that messages from its very first thread can be
    // counted.
    log::setTopic(log::Topic::ThreadPool, true);
    ThreadPool pool("p", options(2, true));
    ASSERT_FALSE(pool.init().failed());
    EXPECT_EQ(countMessages(capture, "Loop start"), 0u) << "no thread before the first reservation";
    EXPECT_EQ(toString(pool), "p-2");

    Gate gate;
    std::promise<std::string> first, second;
    // Each work reports its OS thread name first and then blocks, so both slots stay taken while a
    // third reservation is tried below.
    auto r0 = pool.allocate([&] { first.set_value(osThreadName()); gate.wait(); }, "a").value();
    auto r1 = pool.allocate([&] { second.set_value(osThreadName()); gate.wait(); }, "b").value();
    EXPECT_EQ(first.get_future().get(), "p_0");
    EXPECT_EQ(second.get_future().get(), "p_1");
    EXPECT_EQ(r0.index(), 0u);
    EXPECT_EQ(r1.index(), 1u);
    EXPECT_NE(r0.threadId(), 0u);
    EXPECT_EQ(toString(r0), toString(r0.threadId()));

    // A third reservation is not to be had until one is released.
    const auto refused = pool.tryAllocate([] {}, "c", time::Duration(10ms));
    // Both works are still behind the gate when the 10 ms run out, so the call gives up with an
    // error instead of blocking.
    ASSERT_FALSE(refused.hasValue());
    EXPECT_TRUE(refused.error().is(error::Code::TryFail));
    EXPECT_EQ(refused.error().message(), "Empty");

    std::promise<std::uint32_t> thirdIndex;
    // The blocking allocate needs a thread of its own, so that the test thread can watch it wait
    // and then free a slot for it.
    Thread third("third", [&] { thirdIndex.set_value(pool.allocate([] {}, "c").value().index()); }, {});
    ASSERT_FALSE(third.start().failed());
    auto pending = thirdIndex.get_future();
    EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);

    gate.open.set_value();
    // The gate lets both works go, but only r1 is joined here while r0 stays held. Slot 1 is thus
    // the one that becomes free, and the blocked allocate gets index 1.
    EXPECT_FALSE(r1.join().failed());
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(pending.get(), 1u) << "the slot released last is handed out first";
    EXPECT_FALSE(third.join().failed());
    EXPECT_FALSE(r0.join().failed());
    pool.deinit();
}

TEST(ThreadPoolTest, PoolWithoutIdleExitStartsEverySlotThreadInInit) {
    test::ScopedCapture capture;
    log::setTopic(log::Topic::ThreadPool, true);
    ThreadPool pool("fixed", options(3, false));
    ASSERT_FALSE(pool.init().failed());

    // Each slot thread's first act is to log its loop start; wait for all three.
    for (int i = 0; i < 3000 && countMessages(capture, "Waiting for execute flag") < 3; ++i)
        std::this_thread::sleep_for(10ms);
    // The polling above waits for a message that follows the loop start, so all three starts are
    // logged by now. It gives up after 3000 rounds of 10 ms, about 30 s.
    EXPECT_EQ(countMessages(capture, "Loop start"), 3u);
    std::vector<std::string> names;
    // Each reservation is joined before the next is made, so at most one of the three slots is in
    // use at a time.
    for (int i = 0; i < 3; ++i) {
        std::promise<std::string> name;
        auto r = pool.allocate([&] { name.set_value(osThreadName()); }, "w").value();
        names.push_back(name.get_future().get());
        EXPECT_FALSE(r.join().failed());
    }
    // The threads exist since init, so allocating only hands work to a waiting one.
    EXPECT_EQ(countMessages(capture, "Allocating started a new thread"), 0u);
    EXPECT_EQ(names[0], "fixed_0") << "released slots come back to the front";
    pool.deinit();
    // The number after the name was the slot count in "p-2" above; after deinit it is 0.
    EXPECT_EQ(toString(pool), "fixed-0");
    EXPECT_EQ(countMessages(capture, "Loop exit, stop requested"), 3u);
}

TEST(ThreadPoolTest, IdleSlotThreadEndsAfterTheIdleTimeAndIsStartedAgainWhenNeeded) {
    test::ScopedCapture capture;
    log::setTopic(log::Topic::ThreadPool, true);
    ThreadPool pool("idle", options(1, true, time::Duration(20ms)));
    ASSERT_FALSE(pool.init().failed());
    EXPECT_FALSE(pool.allocate([] {}, "once").value().join().failed());
    for (int i = 0; i < 3000 && countMessages(capture, "Loop exit due to idle timeout after") == 0; ++i)
        std::this_thread::sleep_for(10ms);
    // The longer text also pins the reported duration to the configured 20 ms.
    EXPECT_EQ(countMessages(capture, "Loop exit due to idle timeout after 20ms"), 1u);

    std::promise<std::string> name;
    auto r = pool.allocate([&] { name.set_value(osThreadName()); }, "again").value();
    EXPECT_EQ(name.get_future().get(), "idle_0");
    EXPECT_FALSE(r.join().failed());
    // One start for "once" and one for "again": the first thread had idled out, and its successor
    // took the same slot and so the same name, idle_0.
    EXPECT_EQ(countMessages(capture, "Allocating started a new thread"), 2u);
    pool.deinit();
}

TEST(ThreadPoolTest, JoinReturnsTheOutcomeOfThatReservationOnly) {
    ThreadPool pool("out", options(1, true));
    ASSERT_FALSE(pool.init().failed());
    // With a single slot, this work and the next one share it. The success of the second shows
    // that the error of the first is not carried over.
    const Error thrown = pool.allocate([] { throw std::runtime_error("broken work"); }, "bad").value().join();
    EXPECT_TRUE(thrown.is(error::Code::StdRuntime));
    EXPECT_EQ(thrown.message(), "broken work");
    EXPECT_FALSE(pool.allocate([] {}, "good").value().join().failed());
    pool.deinit();
}

TEST(ThreadPoolTest, WorkRunsInsideAStopScopeOfItsReservation) {
    ThreadPool pool("scope", options(1, true));
    ASSERT_FALSE(pool.init().failed());
    std::promise<std::string> name;
    std::promise<void> started;
    auto r = pool.allocate(
                     [&] {
                         // Inside the work the current name is built from the pool and the
                         // reservation, "scope_job", whereas the OS thread name carries the slot
                         // index, as in "p_0".
                         name.set_value(currentThreadName());
                         started.set_value();
                         while (!stopRequested()) std::this_thread::sleep_for(1ms);
                         throw std::runtime_error("stopped as asked");
                     },
                     "job")
                 .value();
    EXPECT_EQ(name.get_future().get(), "scope_job");
    started.get_future().wait();
    // Requests the stop, waits for the work and returns its outcome. Without the request the loop
    // in the work would never end.
    const Error outcome = r.stop();
    EXPECT_EQ(outcome.message(), "stopped as asked");
    EXPECT_FALSE(r.valid());

    // The first stop used up the reservation, so a further stop or join returns an error at once.
    const Error invalid = r.stop();
    EXPECT_TRUE(invalid.is(error::Code::InvalidState));
    EXPECT_EQ(invalid.message(), "Thread reservation is not valid");
    EXPECT_TRUE(r.join().is(error::Code::InvalidState));
    pool.deinit();
}

TEST(ThreadPoolTest, DetachedReservationFreesItsSlotWhenTheWorkEnds) {
    ThreadPool pool("det", options(1, true));
    ASSERT_FALSE(pool.init().failed());
    Gate gate;
    auto r = pool.allocate([&] { gate.wait(); }, "long").value();
    r.detach();
    EXPECT_FALSE(r.valid());
    EXPECT_FALSE(pool.tryAllocate([] {}, "x", time::Duration(0ms)).hasValue()) << "still running";
    gate.open.set_value();
    // Blocks until the detached work has given back the only slot. This also ensures that the work
    // is done with the gate before the gate is destroyed.
    EXPECT_FALSE(pool.allocate([] {}, "next").value().join().failed());
    pool.deinit();
}

TEST(ThreadPoolTest, DeinitFailsWaitingAndLaterAllocationsAndLeavesHeldReservationsUsable) {
    ThreadPool pool("down", options(1, false));
    ASSERT_FALSE(pool.init().failed());
    Gate gate;
    auto busy = pool.allocate([&] { gate.wait(); }, "busy").value();

    std::promise<Error> waiting;
    Thread waiter("waiter", [&] { waiting.set_value(pool.allocate([] {}, "late").error()); }, {});
    ASSERT_FALSE(waiter.start().failed());
    auto waited = waiting.get_future();
    EXPECT_EQ(waited.wait_for(20ms), std::future_status::timeout);

    // deinit fails the waiter at once, then waits for the busy slot's thread.
    Thread closer("closer", [&] { pool.deinit(); }, {});
    ASSERT_FALSE(closer.start().failed());
    // Returns while the gate is still shut, which shows that the waiter is failed before the busy
    // work ends.
    const Error e = waited.get();
    EXPECT_TRUE(e.is(error::Code::StopRequested));
    EXPECT_EQ(e.message(), "Shutdown of thread pool");
    // Has to come before the join of the closer, whose deinit is waiting for this work.
    gate.open.set_value();
    EXPECT_FALSE(closer.join().failed());
    EXPECT_FALSE(waiter.join().failed());
    EXPECT_FALSE(busy.join().failed()) << "a reservation may outlive deinit";

    const Error after = pool.allocate([] {}, "after").error();
    EXPECT_TRUE(after.is(error::Code::StopRequested));
    EXPECT_EQ(after.message(), "Shutdown of thread pool");
    // Unlike allocate, tryAllocate reports a pool that is shut down just as it reports a full one.
    const Error tried = pool.tryAllocate([] {}, "after", time::Duration(10ms)).error();
    EXPECT_TRUE(tried.is(error::Code::TryFail));
    EXPECT_EQ(tried.message(), "Empty");

    // A pool can be initialised again.
    ASSERT_FALSE(pool.init().failed());
    EXPECT_FALSE(pool.allocate([] {}, "again").value().join().failed());
    pool.deinit();
}

TEST(ThreadPoolTest, BlockedAllocateEndsWithTheCallersStop) {
    ThreadPool pool("blk", options(1, true));
    ASSERT_FALSE(pool.init().failed());
    Gate gate;
    auto busy = pool.allocate([&] { gate.wait(); }, "busy").value();

    std::promise<Error> stopped;
    Thread caller("caller", [&] { stopped.set_value(pool.allocate([] {}, "w").error()); }, {});
    ASSERT_FALSE(caller.start().failed());
    auto f = stopped.get_future();
    EXPECT_EQ(f.wait_for(20ms), std::future_status::timeout);
    // The stop goes to the thread that waits in allocate, not to the pool. The error is therefore
    // Cancelled, while a shutdown gives StopRequested.
    caller.requestStop();
    const Error cancelled = f.get();
    EXPECT_TRUE(cancelled.is(error::Code::Cancelled));
    EXPECT_EQ(cancelled.message(), "Queue was cancelled");
    EXPECT_FALSE(caller.join().failed());
    gate.open.set_value();
    EXPECT_FALSE(busy.join().failed());
    pool.deinit();
}

// The reservation itself is still granted after the stop, but its work is never run and join
// reports StopRequested. The child's exit code tells the cases apart: 0 as expected, 2 if init
// failed, 4 if the calling thread failed, 3 for a wrong outcome.
TEST(ThreadPoolTest, WorkHandedOverAfterTheGlobalStopEndsWithStopRequested) {
    // The global stop cannot be withdrawn, so it runs in a child process.
    EXPECT_EXIT(
        {
            ThreadPool pool("gs", options(1, false));
            if (pool.init().failed()) std::_Exit(2);
            globalStopSource().request_stop();
            bool ran = false;
            Error e;
            // Allocated from a thread of its own: the main thread's stop source is the global one.
            Thread caller("caller", [&] { e = pool.allocate([&] { ran = true; }, "late").value().join(); }, {});
            if (caller.start().failed() || caller.join().failed()) std::_Exit(4);
            pool.deinit();
            std::_Exit(!ran && e.is(error::Code::StopRequested) ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace quarn::async
