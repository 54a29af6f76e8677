// The pipeline stage on its own, with a worker that the test steers: the room
// and weight limits, the back-off between attempts, cycles and re-queues, many
// producers at once, and a shutdown that calls nothing.

#include "edgeLib/service/dicom/PipelineStage.h"
#include "quarnLib/async/Thread.h"
#include "quarnLib/test/support/ErrorMatchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using edge::service::dcm::CompleteBehavior;
using edge::service::dcm::PipelineStageStats;
using quarn::test::HasError;
using quarn::test::IsOk;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The id keys the attempt count and gives the result (id * 2), so a test that counts jobs needs
// distinct ids.
struct Job {
    std::uint64_t id = 0;
    std::uint64_t weight = 1;
};

/// A stage whose worker fails the first `failures` attempts of every job (all of
/// them when negative), optionally waiting for the test's go first.
class TestStage : public edge::service::dcm::PipelineStage<TestStage, Job, std::uint64_t> {
public:
    explicit TestStage(Options options, int failures = 0) : PipelineStage(std::move(options)), failures_(failures) {}
    // Stops the stage while the members below still exist. In the base class's destructor it would
    // be too late: a worker could still be inside handleItem(), using the mutex and the maps.
    ~TestStage() { deinit(); }

    /// Makes every attempt wait until release().
    void hold() { held_ = true; }
    void release() {
        {
            // Changed under the mutex, so that a worker between its check of held_ and its sleep
            // cannot miss the notification.
            const std::lock_guard lock(mutex_);
            held_ = false;
        }
        go_.notify_all();
    }
    std::vector<Clock::time_point> attemptTimes() {
        const std::lock_guard lock(mutex_);
        return times_;
    }
    // Attempts now inside handleItem(), those that wait for release() included; the tests poll it
    // to learn that a job has left the queue.
    int running() const { return running_; }

protected:
    // Notes the time of the attempt, waits while held, then fails or succeeds by the job's own
    // attempt number.
    quarn::ErrorOr<std::uint64_t> handleItem(const Job& job) override {
        ++running_;
        std::unique_lock lock(mutex_);
        times_.push_back(Clock::now());
        // The wait gives up the mutex, so release() and attemptTimes() can take it meanwhile.
        // After 30 s the attempt goes on even if still held, so a failed test does not hang.
        go_.wait_for(lock, 30s, [&] { return !held_; });
        // Counted per job over all cycles: a re-queued job does not start again at 1. With
        // failures_ = 2, attempts 1 and 2 fail and 3 succeeds.
        const int attempt = ++attempts_[job.id];
        lock.unlock();
        --running_;
        if (failures_ < 0 || attempt <= failures_)
            return quarn::makeError(quarn::error::Code::InvalidState, quarn::string::Str("attempt failed"));
        return job.id * 2;
    }

private:
    int failures_;
    std::mutex mutex_;
    std::condition_variable go_;
    bool held_ = false;
    std::atomic<int> running_{0};
    std::map<std::uint64_t, int> attempts_;
    std::vector<Clock::time_point> times_;
};

// `retries` counts the attempts after the first, so 0 gives one attempt per cycle and 3 gives
// four.
TestStage::Options options(std::uint64_t threads, std::uint64_t size, std::uint64_t weight,
                           quarn::time::Duration retry = 10ms, std::uint64_t retries = 0) {
    return TestStage::Options{"test", threads, size, quarn::util::Size(weight), retry, retries};
}

/// What the callbacks saw.
struct Seen {
    // Guards all the fields below; a test holds it too while it reads them.
    std::mutex mutex;
    std::condition_variable changed;
    int starts = 0;
    std::vector<std::uint64_t> failedAttempts;
    std::vector<std::pair<quarn::ErrorOr<std::uint64_t>, PipelineStageStats>> completions;
    // A multiset, so that a job completed twice shows up as two entries.
    std::multiset<std::uint64_t> done;

    // The callbacks keep a pointer to this object, so a Seen must outlive its stage: the tests
    // declare it first.
    TestStage::Callbacks callbacks(std::function<CompleteBehavior(std::size_t completion)> decide = {}) {
        return {[this](const Job&) {
                    const std::lock_guard lock(mutex);
                    ++starts;
                },
                [this](const Job&, std::uint64_t attempt, quarn::Error) {
                    const std::lock_guard lock(mutex);
                    failedAttempts.push_back(attempt);
                },
                [this, decide](const Job& job, quarn::ErrorOr<std::uint64_t> result, PipelineStageStats stats) {
                    CompleteBehavior b = CompleteBehavior::Done;
                    {
                        const std::lock_guard lock(mutex);
                        completions.emplace_back(result, stats);
                        // `decide` gets the number of this completion, from 1, as the entry is
                        // already added. It runs with the mutex held and must not lock it again.
                        if (decide) b = decide(completions.size());
                        if (b == CompleteBehavior::Done) done.insert(job.id);
                    }
                    changed.notify_all();
                    return b;
                }};
    }
    // Waits for `n` jobs completed as Done; a completion that asks for a re-queue does not count.
    // False when the time runs out first.
    bool waitDone(std::size_t n, std::chrono::seconds limit = 60s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return done.size() >= n; });
    }
};

TEST(PipelineStageTest, RoomFollowsCountAndWeight) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* what;
        std::uint64_t sizeLimit, weightLimit;
        std::vector<std::uint64_t> queued; // weights pushed first, all accepted
        std::uint64_t next;
        bool fits;
    };
    for (const Case& c : {
             // The total must stay strictly below the limit: 60 + 39 = 99 fits under 100, 60 + 40
             // = 100 does not. In the last case a plain 64-bit sum would wrap round to max - 3 and
             // seem to fit.
             Case{"one byte below the weight limit fits an empty queue", 10, 100, {}, 99, true},
             Case{"the weight limit itself never fits", 10, 100, {}, 100, false},
             Case{"the total must stay below the limit", 10, 100, {60}, 40, false},
             Case{"just below the total", 10, 100, {60}, 39, true},
             Case{"the item count limit", 2, 100, {1, 1}, 1, false},
             Case{"a total past 2^64 - 1 saturates and does not fit", 10, max, {max - 1}, max - 1, false},
         }) {
        SCOPED_TRACE(c.what);
        TestStage stage(options(1, c.sizeLimit, c.weightLimit)); // never initialised: nothing is dispatched
        std::uint64_t id = 0;
        for (std::uint64_t w : c.queued) ASSERT_THAT(stage.pushBack(Job{++id, w}), IsOk());
        const quarn::Error pushed = stage.tryPushBackFor(Job{++id, c.next}, 50ms);
        if (c.fits) {
            EXPECT_THAT(pushed, IsOk());
        } else if (c.next >= c.weightLimit) {
            // Such an item would not fit even an empty queue, and the message says so. The branch
            // below is a queue that is full for now: the same code, but no message.
            EXPECT_THAT(pushed, HasError(quarn::error::Code::TryFail, "item weight is over max total"));
        } else {
            EXPECT_THAT(pushed, HasError(quarn::error::Code::TryFail));
            EXPECT_TRUE(pushed.message().empty());
        }
    }
}

TEST(PipelineStageTest, WaitingPushGetsRoomWhenAnItemIsDispatched) {
    Seen seen;
    TestStage stage(options(1, 1, 1000));
    stage.hold();
    stage.init(seen.callbacks());
    ASSERT_THAT(stage.pushBack(Job{1}), IsOk());
    // Items in progress do not count: the queue takes another while job 1 is held.
    for (int i = 0; i < 1000 && stage.running() == 0; ++i) std::this_thread::sleep_for(5ms);
    // Job 2 takes the only place in the queue, so job 3 is refused until job 2 is dispatched.
    ASSERT_THAT(stage.pushBack(Job{2}), IsOk());
    EXPECT_THAT(stage.tryPushBackFor(Job{3}, 100ms), HasError(quarn::error::Code::TryFail));

    std::atomic<bool> pushed{false};
    // pushBack() waits for room without a time limit, so it needs a thread of its own. An error
    // converts to true, hence the negation.
    quarn::async::Thread producer("producer", [&] { pushed = !stage.pushBack(Job{3}); }, std::stop_source());
    ASSERT_THAT(producer.start(), IsOk());
    stage.release();
    EXPECT_THAT(producer.join(), IsOk());
    EXPECT_TRUE(pushed);
    EXPECT_TRUE(seen.waitDone(3));
}

TEST(PipelineStageTest, FailedAttemptsBackOffAndARequeuedItemKeepsItsCount) {
    Seen seen;
    // Every attempt fails; a cycle is 4 attempts; the first cycle is re-queued.
    TestStage stage(options(1, 10, 1000, 100ms, 3), -1);
    stage.init(seen.callbacks([](std::size_t completion) {
        return completion == 1 ? CompleteBehavior::Requeue : CompleteBehavior::Done;
    }));
    ASSERT_THAT(stage.pushBack(Job{7}), IsOk());
    // Met only after the second cycle, since the first completion asks for a re-queue.
    ASSERT_TRUE(seen.waitDone(1));

    const std::lock_guard lock(seen.mutex);
    // The start callback comes once per item, not once per cycle.
    EXPECT_EQ(seen.starts, 1);
    EXPECT_THAT(seen.failedAttempts, ::testing::ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
    ASSERT_EQ(seen.completions.size(), 2U);
    EXPECT_EQ(seen.completions[0].second.attempts, 4U);
    EXPECT_EQ(seen.completions[1].second.attempts, 8U);
    EXPECT_THAT(seen.completions[1].first.error(), HasError(quarn::error::Code::InvalidState, "attempt failed"));
    EXPECT_GE(seen.completions[1].second.total, seen.completions[0].second.total);

    // Within a cycle the delays double from the retry interval (less 5 % jitter);
    // the new cycle starts again at the interval.
    const auto times = stage.attemptTimes();
    ASSERT_EQ(times.size(), 8U);
    const auto gap = [&](std::size_t i) { return times[i] - times[i - 1]; };
    // Attempts 0 to 3 and 4 to 7 are the two cycles. The gap between them, gap(4), is not checked.
    // The bounds are 95 % of 100, 200 and 400 ms, and only lower ones, as a busy machine may add
    // any delay.
    for (std::size_t cycle : {0U, 4U}) {
        EXPECT_GE(gap(cycle + 1), 95ms);
        EXPECT_GE(gap(cycle + 2), 190ms);
        EXPECT_GE(gap(cycle + 3), 380ms);
    }
}

TEST(PipelineStageTest, ASuccessAfterFailuresCompletesWithTheResult) {
    struct Case {
        std::uint64_t threads; // 0 is taken as 1
        std::uint64_t retries;
    };
    for (const Case& c : {Case{0, 2}, Case{3, 2}}) {
        SCOPED_TRACE(c.threads);
        Seen seen;
        // Two failures and two retries: the third attempt, the last one allowed, succeeds.
        TestStage stage(options(c.threads, 10, 1000, 10ms, c.retries), 2);
        stage.init(seen.callbacks());
        ASSERT_THAT(stage.pushBack(Job{21}), IsOk());
        ASSERT_TRUE(seen.waitDone(1));
        const std::lock_guard lock(seen.mutex);
        ASSERT_EQ(seen.completions.size(), 1U);
        EXPECT_EQ(*seen.completions[0].first, 42U);
        EXPECT_EQ(seen.completions[0].second.attempts, 3U);
        EXPECT_THAT(seen.failedAttempts, ::testing::ElementsAre(1, 2));
    }
}

TEST(PipelineStageTest, ManyProducersLoseAndDuplicateNothing) {
    constexpr std::uint64_t producers = 8;
    constexpr std::uint64_t perProducer = 10000;
    Seen seen;
    // 64 items of weight 1 stay far below the weight limit, so it is the item count that makes the
    // producers wait.
    TestStage stage(options(4, 64, 1 << 20));
    stage.init(seen.callbacks());
    std::vector<std::unique_ptr<quarn::async::Thread>> threads;
    std::atomic<int> refused{0};
    for (std::uint64_t p = 0; p < producers; ++p) {
        threads.push_back(std::make_unique<quarn::async::Thread>(
            "producer",
            [&, p] {
                // Producer p pushes the ids from p * 10000 to p * 10000 + 9999, so no two
                // producers share an id.
                for (std::uint64_t i = 0; i < perProducer; ++i)
                    if (stage.pushBack(Job{p * perProducer + i})) ++refused;
            },
            std::stop_source()));
        ASSERT_THAT(threads.back()->start(), IsOk());
    }
    for (auto& t : threads) EXPECT_THAT(t->join(), IsOk());
    EXPECT_EQ(refused, 0);
    ASSERT_TRUE(seen.waitDone(producers * perProducer, 300s));
    const std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.done.size(), producers * perProducer);
    // The total alone would hide one job lost and another done twice; the set counts distinct ids.
    EXPECT_EQ(std::set<std::uint64_t>(seen.done.begin(), seen.done.end()).size(), producers * perProducer);
}

TEST(PipelineStageTest, DeinitDropsQueuedAndRunningItemsWithoutCallbacks) {
    Seen seen;
    auto stage = std::make_unique<TestStage>(options(1, 10, 1000));
    stage->hold();
    stage->init(seen.callbacks());
    for (std::uint64_t i = 0; i < 5; ++i) ASSERT_THAT(stage->pushBack(Job{i}), IsOk());
    for (int i = 0; i < 1000 && stage->running() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(stage->running(), 1);

    // Releases the held job only after 200 ms, so that deinit() begins while the job is still
    // running.
    std::thread releaser([&] {
        std::this_thread::sleep_for(200ms);
        stage->release();
    });
    stage->deinit();
    releaser.join();
    EXPECT_EQ(stage->inProgressSize(), 0U);
    EXPECT_EQ(stage->pendingSize(), 0U);
    // A push into the stopped stage would never be dispatched: refused at once.
    EXPECT_THAT(stage->pushBack(Job{9}), HasError(quarn::error::Code::Cancelled));
    // Destroyed before the counts are read, so no callback can come after them. The destructor
    // calls deinit() a second time, which must therefore be allowed.
    stage.reset();
    const std::lock_guard lock(seen.mutex);
    // Only job 0 was started. Its attempt ended after the release, yet its completion is not
    // reported, nor are jobs 1 to 4 from the queue.
    EXPECT_EQ(seen.starts, 1);
    EXPECT_TRUE(seen.completions.empty());
}

} // namespace
