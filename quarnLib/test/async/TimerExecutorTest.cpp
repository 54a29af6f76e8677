#include "quarnLib/async/ManualTimerClock.h"
#include "quarnLib/async/Thread.h"
#include "quarnLib/async/ThreadPool.h"
#include "quarnLib/async/Timer.h"
#include "quarnLib/async/TimerExecutor.h"
#include "quarnLib/async/currentThread.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/error/ignore.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/string/utils.h"
#include "quarnLib/test/support/CaptureSink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quarn::async {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto generous = 30s;

TimerOptions opts(bool delayFirstCall, bool stopOnSuccess) {
    TimerOptions o;
    o.delayFirstCall = delayFirstCall;
    o.stopOnSuccess = stopOnSuccess;
    return o;
}

Error failure() { return Error(error::Code::InvalidState, string::Str("call failed")); }

/// Runs `f` on another thread and reports whether it ended within the generous bound.
template <class F>
bool endsInTime(F f) {
    auto done = std::async(std::launch::async, std::move(f));
    return done.wait_for(generous) == std::future_status::ready;
}

/// Waits (bounded) until a record whose message contains `text` was captured.
bool awaitRecord(const test::ScopedCapture& capture, const std::string& text) {
    const auto deadline = Clock::now() + generous;
    while (Clock::now() < deadline) {
        for (const auto& r : capture.records())
            if (r.message.find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

std::vector<std::string> messagesWith(const test::ScopedCapture& capture, const std::string& text) {
    std::vector<std::string> out;
    for (const auto& r : capture.records())
        if (r.message.find(text) != std::string::npos) out.push_back(r.message);
    return out;
}

class TimerExecutorTest : public ::testing::Test {
protected:
    explicit TimerExecutorTest(std::uint64_t threads = 4)
        : pool_("tpool", ThreadPool::Options{threads, false, time::Duration(20s)}) {}

    void SetUp() override {
        ASSERT_FALSE(pool_.init().failed());
        ASSERT_FALSE(exec_.init().failed());
    }

    Timer start(const char* name, time::Duration delay, TimerExecutor::Callback cb, TimerOptions o) {
        auto t = exec_.start(string::Str(name), delay, std::move(cb), o);
        EXPECT_TRUE(t.hasValue()) << (t.hasValue() ? "" : t.error().what());
        return t.hasValue() ? std::move(t).value() : Timer();
    }

    ThreadPool pool_;
    TimerExecutor exec_{string::Str("texec"), pool_};
};

TEST_F(TimerExecutorTest, FirstCallComesAtOnceOrOneDelayLater) {
    struct Case {
        bool delayFirstCall;
        time::Duration delay;
        std::chrono::milliseconds atLeast;
    };
    const Case cases[] = {{false, time::Duration(1h), 0ms}, {true, time::Duration(200ms), 200ms}};
    for (const Case& c : cases) {
        std::promise<Clock::time_point> called;
        const auto begun = Clock::now();
        Timer t = start("first", c.delay, [&] {
            called.set_value(Clock::now());
            return Error();
        }, opts(c.delayFirstCall, true));
        auto when = called.get_future();
        ASSERT_EQ(when.wait_for(generous), std::future_status::ready) << c.delayFirstCall;
        EXPECT_GE(when.get() - begun, c.atLeast) << c.delayFirstCall;
        EXPECT_FALSE(t.join().failed());
    }
}

TEST_F(TimerExecutorTest, MaxCallCountOneMakesExactlyOneCall) {
    std::atomic<int> calls{0};
    TimerOptions o = opts(false, false);
    o.maxCallCount = 1;
    Timer t = start("once", time::Duration(1ms), [&] {
        ++calls;
        return Error();
    }, o);
    EXPECT_FALSE(t.join().failed());
    EXPECT_EQ(calls.load(), 1);
    EXPECT_FALSE(t.join().failed()) << "a stopped timer joins at once";
}

TEST_F(TimerExecutorTest, FailuresRetryWithNumberedRetriesUntilTheLimit) {
    struct Case {
        time::Duration delay;
        std::uint32_t maxRetryCount;
    };
    // A zero delay with back-off stays zero: the retries follow at once.
    const Case cases[] = {{time::Duration(1ms), 2}, {time::Duration(0s), 5}};
    for (const Case& c : cases) {
        test::ScopedCapture capture;
        log::setTopic(log::Topic::TimerExecutor, true);
        std::atomic<std::uint32_t> calls{0};
        TimerOptions o = opts(false, false);
        o.jitter = 0;
        o.maxBackOff = time::Duration(50ms);
        o.maxRetryCount = c.maxRetryCount;
        Timer t = start("retry", c.delay, [&] {
            ++calls;
            return failure();
        }, o);
        ASSERT_TRUE(endsInTime([&] { (void)t.join(); }));
        EXPECT_EQ(calls.load(), c.maxRetryCount + 1);

        const auto retries = messagesWith(capture, "Next retry");
        ASSERT_EQ(retries.size(), c.maxRetryCount);
        for (std::uint32_t i = 0; i < c.maxRetryCount; ++i)
            EXPECT_TRUE(string::startsWith(retries[i], "Next retry #" + std::to_string(i + 1) + " for timer retry in"))
                << retries[i];
        const auto stopped = messagesWith(capture, "stopped due to failure and maxRetryCount met");
        ASSERT_EQ(stopped.size(), 1u);
        const std::string limit = " " + std::to_string(c.maxRetryCount);
        EXPECT_NE(stopped[0].find("call failed"), std::string::npos) << stopped[0];
        EXPECT_TRUE(stopped[0].ends_with(limit + limit)) << stopped[0];
    }
}

TEST_F(TimerExecutorTest, FailureWithoutRetryModeStopsAfterTheFirstCall) {
    struct Case {
        const char* name;
        TimerExecutor::Callback callback;
        const char* errorText;
    };
    const Case cases[] = {
        {"returns", [] { return failure(); }, "call failed"},
        {"throws", []() -> Error { throw std::runtime_error("callback blew up"); }, "callback blew up"},
    };
    for (const Case& c : cases) {
        test::ScopedCapture capture;
        log::setTopic(log::Topic::TimerExecutor, true);
        std::atomic<int> calls{0};
        TimerOptions o = opts(false, false);
        o.retryMode = false;
        Timer t = start(c.name, time::Duration(1ms), [&] {
            ++calls;
            return c.callback();
        }, o);
        ASSERT_TRUE(endsInTime([&] { (void)t.join(); }));
        EXPECT_EQ(calls.load(), 1) << c.name;
        const auto stopped = messagesWith(capture, "stopped due to failure and retry mode disabled");
        ASSERT_EQ(stopped.size(), 1u) << c.name;
        EXPECT_NE(stopped[0].find(c.errorText), std::string::npos) << stopped[0];
        EXPECT_EQ(messagesWith(capture, "Timer threw " + std::string(c.name)).size(), 1u) << c.name;
    }
}

TEST_F(TimerExecutorTest, TriggerInBringsAFarCallForward) {
    std::promise<void> called;
    Timer t = start("far", time::Duration(1h), [&] {
        called.set_value();
        return Error();
    }, opts(true, true));
    ASSERT_FALSE(t.triggerIn(time::Duration(10ms)).failed());
    EXPECT_EQ(called.get_future().wait_for(generous), std::future_status::ready);
    EXPECT_FALSE(t.join().failed());
}

TEST_F(TimerExecutorTest, TriggerInDuringACallIsServedAfterItAndALaterRequestWins) {
    // stopOnSuccess would end the timer after the first call; the re-trigger wins.
    std::promise<void> entered, proceed, second;
    std::atomic<int> calls{0};
    Timer t = start("busy", time::Duration(1h), [&] {
        if (++calls == 1) {
            entered.set_value();
            proceed.get_future().wait();
        } else {
            second.set_value();
        }
        return Error();
    }, opts(false, true));
    ASSERT_EQ(entered.get_future().wait_for(generous), std::future_status::ready);
    ASSERT_FALSE(t.triggerIn(time::Duration(1h)).failed());
    ASSERT_FALSE(t.triggerIn(time::Duration(10ms)).failed());
    proceed.set_value();
    EXPECT_EQ(second.get_future().wait_for(generous), std::future_status::ready);
    EXPECT_FALSE(t.stop().failed());
    EXPECT_EQ(calls.load(), 2);
}

TEST_F(TimerExecutorTest, HandleOperationsOnCancelledAndMovedTimers) {
    Timer t = start("handle", time::Duration(1h), [] { return Error(); }, opts(true, false));
    t.cancel();
    const Error cancelled = t.triggerIn(time::Duration(1s));
    EXPECT_TRUE(cancelled.is(error::Code::StopRequested));
    EXPECT_EQ(cancelled.message(), "Cannot re-trigger timer stop requested");

    Timer other = std::move(t);
    const Error moved = t.triggerIn(time::Duration(1s));
    EXPECT_TRUE(moved.is(error::Code::NotInitialized));
    EXPECT_EQ(moved.message(), "Attempt to use a moved timer");
    EXPECT_FALSE(t.valid());
    EXPECT_FALSE(t.join().failed());
    EXPECT_FALSE(t.stop().failed());
    t.release();

    EXPECT_FALSE(other.stop().failed()) << "StopRequested counts as success";
    EXPECT_FALSE(other.stop().failed()) << "an already stopped timer";
    other.release();
    EXPECT_FALSE(other.join().failed()) << "a released timer joins at once";
}

TEST_F(TimerExecutorTest, StopWaitsForTheRunningCall) {
    std::promise<void> entered, proceed;
    std::atomic<bool> finished{false};
    Timer t = start("running", time::Duration(1h), [&] {
        entered.set_value();
        proceed.get_future().wait();
        finished = true;
        return failure();
    }, opts(false, false));
    ASSERT_EQ(entered.get_future().wait_for(generous), std::future_status::ready);
    auto stopped = std::async(std::launch::async, [&] {
        Error e = t.stop();
        return std::make_pair(finished.load(), e);
    });
    EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
    proceed.set_value();
    ASSERT_EQ(stopped.wait_for(generous), std::future_status::ready);
    const auto [callEnded, result] = stopped.get();
    EXPECT_TRUE(callEnded);
    // The call's own failure, unless the timer had already settled when join looked.
    EXPECT_TRUE(!result.failed() || result.message() == "call failed") << result.what();
}

TEST_F(TimerExecutorTest, ReleasingAMovedOverHandleLeavesItsTimerRunning) {
    // The first timer is still called after this body has returned, until the
    // executor ends: what it touches is its own, not this frame's.
    struct Calls {
        std::atomic<int> count{0};
        std::promise<void> third;
    };
    const auto calls = std::make_shared<Calls>();
    auto thirdCall = calls->third.get_future();
    Timer a = start("keeps", time::Duration(1ms), [calls] {
        if (++calls->count == 3) calls->third.set_value();
        return Error();
    }, opts(true, false));
    Timer b = start("other", time::Duration(1h), [] { return Error(); }, opts(true, false));
    a = std::move(b);
    // The first timer keeps being called although no handle holds it.
    EXPECT_EQ(thirdCall.wait_for(generous), std::future_status::ready);
}

TEST_F(TimerExecutorTest, TimersDueTogetherRunInCreationOrder) {
    // Two slots: one for the service loop, one for the calls, so calls run one by one.
    ThreadPool pool("order", ThreadPool::Options{2, false, time::Duration(20s)});
    ASSERT_FALSE(pool.init().failed());
    TimerExecutor exec("oexec", pool);
    ASSERT_FALSE(exec.init().failed());

    std::promise<void> entered, proceed;
    auto blocker = exec.start("blocker", time::Duration(1h), [&] {
        entered.set_value();
        proceed.get_future().wait();
        return Error();
    }, opts(false, true));
    ASSERT_TRUE(blocker.hasValue());
    ASSERT_EQ(entered.get_future().wait_for(generous), std::future_status::ready);

    std::mutex m;
    std::vector<int> order;
    std::vector<Timer> timers;
    for (int i = 0; i < 6; ++i) {
        auto t = exec.start(string::Str("t") + std::to_string(i), time::Duration(1h), [&, i] {
            const std::lock_guard g(m);
            order.push_back(i);
            return Error();
        }, opts(false, true));
        ASSERT_TRUE(t.hasValue());
        timers.push_back(std::move(t).value());
    }
    proceed.set_value();
    for (Timer& t : timers) ASSERT_TRUE(endsInTime([&] { (void)t.join(); }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    exec.deinit();
}

TEST_F(TimerExecutorTest, CallbackJoiningItsOwnTimerReturnsAtOnce) {
    std::promise<Timer*> handle;
    std::shared_future<Timer*> handleReady = handle.get_future().share();
    std::promise<bool> joined;
    Timer t = start("self", time::Duration(1h), [&] {
        joined.set_value(!handleReady.get()->join().failed());
        return Error();
    }, opts(false, true));
    handle.set_value(&t);
    auto result = joined.get_future();
    ASSERT_EQ(result.wait_for(generous), std::future_status::ready);
    EXPECT_TRUE(result.get());
    EXPECT_FALSE(t.join().failed());
}

TEST_F(TimerExecutorTest, DeinitEndsWhenACallbackReleasedItsOwnTimer) {
    // The released timer leaves the executor while its call still runs; the end
    // of that call is the last thing deinit waits for and must wake it.
    test::ScopedCapture capture;
    log::setTopic(log::Topic::TimerExecutor, true);
    exec_.setStopReportInterval(time::Duration(1h));
    std::promise<void> entered, stopSeen;
    std::promise<Timer*> handle;
    std::shared_future<Timer*> handleReady = handle.get_future().share();
    Timer t = start("selfrelease", time::Duration(1h), [&] {
        const std::stop_callback onStop(currentStopToken(), [&] { stopSeen.set_value(); });
        entered.set_value();
        if (stopSeen.get_future().wait_for(generous) != std::future_status::ready) return failure();
        handleReady.get()->release();
        // Returns only once the executor has dropped the released timer.
        (void)awaitRecord(capture, "Processing 0 timers");
        return Error();
    }, opts(false, true));
    handle.set_value(&t);
    ASSERT_EQ(entered.get_future().wait_for(generous), std::future_status::ready);
    capture.sink().clear(); // from here on, "Processing 0 timers" follows the release

    auto deinit = std::async(std::launch::async, [&] { exec_.deinit(); });
    const bool ended = deinit.wait_for(generous) == std::future_status::ready;
    EXPECT_TRUE(ended) << "deinit missed the end of the call";
    if (!ended) t.cancel(); // any notification lets a stuck deinit see its condition
    deinit.wait();
    EXPECT_FALSE(t.join().failed());
}

TEST_F(TimerExecutorTest, IdleExecutorSleepsInsteadOfPolling) {
    test::ScopedCapture capture;
    log::setTopic(log::Topic::TimerExecutor, true);
    Timer t = start("idle", time::Duration(1h), [] { return Error(); }, opts(true, false));
    ASSERT_TRUE(awaitRecord(capture, "Waking up in"));
    const auto before = messagesWith(capture, "Processing").size();
    std::this_thread::sleep_for(300ms); // a quiet period: nothing is due
    EXPECT_LE(messagesWith(capture, "Processing").size(), before + 1);
}

TEST(TimerExecutorLifecycleTest, StartIsRefusedBeforeInitAndAfterDeinit) {
    ThreadPool pool("life", ThreadPool::Options{2, false, time::Duration(20s)});
    ASSERT_FALSE(pool.init().failed());
    TimerExecutor exec("lexec", pool);
    exec.deinit(); // not initialised: nothing to do

    auto refused = [&] {
        auto t = exec.start("late", time::Duration(1s), [] { return Error(); }, TimerOptions{});
        ASSERT_FALSE(t.hasValue());
        EXPECT_TRUE(t.error().is(error::Code::NotInitialized));
        EXPECT_EQ(t.error().message(), "TimerExecutor shutdown");
    };
    refused();
    ASSERT_FALSE(exec.init().failed());
    auto alive = exec.start("alive", time::Duration(1h), [] { return Error(); }, TimerOptions{});
    ASSERT_TRUE(alive.hasValue());
    exec.deinit();
    refused();
    // The handle outlives the executor's service: its operations still answer.
    EXPECT_FALSE(alive.value().join().failed());
    EXPECT_TRUE(alive.value().triggerIn(time::Duration(1s)).is(error::Code::StopRequested));
}

TEST(TimerExecutorLifecycleTest, HandleMayOutliveItsExecutor) {
    ThreadPool pool("outlive", ThreadPool::Options{2, false, time::Duration(20s)});
    ASSERT_FALSE(pool.init().failed());
    Timer kept;
    {
        TimerExecutor exec("oexec", pool);
        ASSERT_FALSE(exec.init().failed());
        auto t = exec.start("kept", time::Duration(1h), [] { return Error(); }, TimerOptions{});
        ASSERT_TRUE(t.hasValue());
        kept = std::move(t).value();
    }
    EXPECT_FALSE(kept.stop().failed());
    kept.release();
}

TEST(TimerExecutorLifecycleTest, DeinitReportsABlockedCallbackUntilItReturns) {
    test::ScopedCapture capture;
    log::setLevel(log::Level::Error);
    ThreadPool pool("blocked", ThreadPool::Options{3, false, time::Duration(20s)});
    ASSERT_FALSE(pool.init().failed());
    TimerExecutor exec("bexec", pool);
    exec.setStopReportInterval(time::Duration(20ms));
    ASSERT_FALSE(exec.init().failed());

    std::promise<void> entered, proceed;
    auto t = exec.start("stuck", time::Duration(1h), [&] {
        entered.set_value();
        proceed.get_future().wait(); // ignores its stop request
        return Error();
    }, TimerOptions{});
    ASSERT_TRUE(t.hasValue());
    ASSERT_EQ(entered.get_future().wait_for(generous), std::future_status::ready);

    auto deinit = std::async(std::launch::async, [&] { exec.deinit(); });
    ASSERT_TRUE(awaitRecord(capture, "Timer stuck Executing is not stopped yet"));
    EXPECT_EQ(deinit.wait_for(0s), std::future_status::timeout);
    proceed.set_value();
    ASSERT_EQ(deinit.wait_for(generous), std::future_status::ready);

    const auto reports = messagesWith(capture, "is not stopped yet");
    ASSERT_FALSE(reports.empty());
    for (const auto& r : capture.records())
        if (r.message.find("is not stopped yet") != std::string::npos) {
            EXPECT_EQ(r.level, log::Level::Error);
            EXPECT_FALSE(r.topic.has_value());
        }
}

// On a manual clock the executor schedules by the clock alone: the gaps between
// calls are the policy's delays measured on that clock, whatever real time passes.
TEST(TimerExecutorManualClock, SchedulesByTheClockAndSleepsUntilItMoves) {
    ManualTimerClock clock;
    ThreadPool pool("mclk");
    ASSERT_FALSE(pool.init().failed());
    TimerExecutor executor("mclk", pool, clock);
    ASSERT_FALSE(executor.init().failed());

    std::mutex m;
    std::vector<TimerClock::TimePoint> calls;
    TimerOptions o;
    o.backOff = true;
    o.maxBackOff = time::Duration(800ms);
    o.jitter = 0.0;
    int n = 0;
    auto timer = executor.start(string::Str("t"), time::Duration(100ms), [&]() -> Error {
        const std::lock_guard g(m);
        calls.push_back(clock.now());
        // Fails four times, then succeeds, then fails again.
        return ++n == 5 ? Error() : failure();
    }, o);
    ASSERT_TRUE(timer.hasValue());

    for (int i = 0; i < 6; ++i) ASSERT_TRUE(clock.advanceToNextCall({&executor}).has_value()) << i;
    ASSERT_TRUE(clock.waitIdle({&executor}));
    std::vector<std::chrono::milliseconds> gaps;
    {
        const std::lock_guard g(m);
        ASSERT_EQ(calls.size(), 7u);
        for (std::size_t i = 1; i < calls.size(); ++i)
            gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(calls[i] - calls[i - 1]));
    }
    // Retries double up to the ceiling; a success waits one interval; the retry
    // count is not reset by it.
    EXPECT_EQ(gaps, (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms, 800ms, 100ms, 800ms}));

    // Nothing runs while the clock stands still, however long real time goes on.
    std::this_thread::sleep_for(50ms);
    {
        const std::lock_guard g(m);
        EXPECT_EQ(calls.size(), 7u);
    }
    ignore(timer.value().stop(), "the last call failed on purpose");
    executor.deinit();
    std::optional<TimerClock::TimePoint> next;
    EXPECT_FALSE(executor.idle(next));
}

// A pool thread that sees the process-wide stop drops a call handed to it
// without running it. The timer must still settle, or deinit (and so the
// orderly stop of a service) waits for it forever. The global stop cannot be
// undone, so this runs in a child process.
TEST(TimerExecutorDeathTest, CallDroppedByAStoppingPoolThreadLetsDeinitEnd) {
    EXPECT_EXIT(
        {
            ThreadPool pool("ds", ThreadPool::Options{3, false, time::Duration(20s)});
            TimerExecutor exec("dx", pool);
            if (pool.init().failed() || exec.init().failed()) std::_Exit(2);
            // The executor's own loop runs before the stop (a pool thread that
            // sees the stop first would drop that loop too).
            std::optional<TimerExecutor::SteadyTime> next;
            for (int i = 0; i < 3000 && !exec.idle(next); ++i) std::this_thread::sleep_for(10ms);
            if (!exec.idle(next)) std::_Exit(6);
            globalStopSource().request_stop();
            std::atomic<bool> ran{false};
            auto timer = exec.start("late", time::Duration(), [&] {
                ran = true;
                return Error();
            }, opts(false, true));
            if (!timer.hasValue()) std::_Exit(4);
            // The call is handed over and dropped at once; give it the time to be.
            std::this_thread::sleep_for(200ms);
            // Bounded here, for a deinit that never ends cannot be joined.
            std::thread([] {
                std::this_thread::sleep_for(generous);
                std::_Exit(3);
            }).detach();
            exec.deinit();
            std::_Exit(ran.load() ? 5 : 0);
        },
        testing::ExitedWithCode(0), "");
}

// A service whose start races the process-wide stop: the pool thread handed the
// executor's own loop sees the stop first and drops it. Nothing then moves the
// timers on, and deinit must stop them itself instead of waiting for them until
// the kill cord ends the process.
TEST(TimerExecutorDeathTest, ServiceLoopDroppedByAStoppingPoolThreadLetsDeinitEnd) {
    EXPECT_EXIT(
        {
            ThreadPool pool("dl", ThreadPool::Options{3, false, time::Duration(20s)});
            if (pool.init().failed()) std::_Exit(2);
            globalStopSource().request_stop();
            // Started from a thread the library does not know, whose allocation the
            // stop does not refuse: the slot's thread, which sees it, drops the loop.
            TimerExecutor exec("dl", pool);
            std::thread([&] {
                if (exec.init().failed()) std::_Exit(4);
            }).join();
            std::atomic<bool> ran{false};
            auto timer = exec.start("first", time::Duration(), [&] {
                ran = true;
                return Error();
            }, opts(false, false));
            if (!timer.hasValue()) std::_Exit(5);
            // Bounded here, for a deinit that never ends cannot be joined.
            std::thread([] {
                std::this_thread::sleep_for(generous);
                std::_Exit(3);
            }).detach();
            exec.deinit();
            std::_Exit(ran.load() ? 6 : 0);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace quarn::async
