// The cloud-polling template: the check schedule under a manual clock, the skip
// rules, the items refused when fetched (a reply of nothing else backs off as
// an empty one), the bound on the thread setting, and
// the life of an item (retries, success, completion during a fetch, the thread
// limit, a stop during a run). A scripted subclass stands in for the cloud
// (fetchItems) and for the work (handleItem).
#include "edgeLib/service/PeriodicChecker.h"
#include "edgeLib/test/config/EdgeConfigTest.h"
#include "quarnLib/async/ManualTimerClock.h"
#include "quarnLib/async/ThreadPool.h"
#include "quarnLib/async/TimerExecutor.h"
#include "quarnLib/async/currentThread.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/conn/rpc/HL7OutboundMessage.h"
#include "quarnLib/conn/rpc/RoutedInstance.h"
#include "quarnLib/init.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/test/support/CaptureSink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace edge {

// The four services' instantiations compile.
template class service::PeriodicChecker<Config::Services::DicomExternalRouting, quarn::log::Topic::ExternalRouting,
                                        quarn::conn::rpc::ExternalRoutedInstance>;
template class service::PeriodicChecker<Config::Services::DownlinkRouting, quarn::log::Topic::Downlink,
                                        quarn::conn::rpc::DownlinkRoutedInstance>;
template class service::PeriodicChecker<Config::Services::HL7Outbound, quarn::log::Topic::HL7Outbound,
                                        quarn::conn::rpc::HL7OutboundMessage>;
template class service::PeriodicChecker<Config::Services::HL7OutboundTCP, quarn::log::Topic::HL7Outbound,
                                        quarn::conn::rpc::HL7OutboundMessage>;

namespace {

using namespace std::chrono_literals;
using quarn::error::Code;
using quarn::string::Str;
using quarn::time::Duration;
using ::testing::ElementsAre;
using TimePoint = quarn::async::TimerClock::TimePoint;

constexpr auto generous = 30s;

struct TestItem {
    Str id;
    int payload = 0;
};

using Section = Config::Services::HL7Outbound;
constexpr auto checkerTopic = quarn::log::Topic::HL7Outbound;
using Base = service::PeriodicChecker<Section, checkerTopic, TestItem>;

std::vector<TestItem> items(std::initializer_list<const char*> ids) {
    std::vector<TestItem> out;
    for (const char* id : ids) out.push_back({Str(id)});
    return out;
}

/// Waits (in real time, bounded) until `pred` holds.
template <class Pred>
bool eventually(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + generous;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

/// A one-shot signal between threads.
class Latch {
public:
    void open() {
        {
            const std::lock_guard g(m_);
            open_ = true;
        }
        cv_.notify_all();
    }
    bool wait() {
        std::unique_lock g(m_);
        return cv_.wait_for(g, generous, [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

/// The polling service with a scripted cloud and scripted work.
class ScriptedChecker final : public Base {
public:
    /// One reply of the cloud: its items, or a failure; `during` runs inside the request.
    struct Reply {
        std::vector<TestItem> items;
        bool fail = false;
        std::function<void()> during{};
    };
    /// The work for one item; `run` counts the item's runs from 1.
    using Handler = std::function<Duration(const TestItem& item, int run)>;
    struct Run {
        std::string id;
        TimePoint at;
    };

    explicit ScriptedChecker(quarn::async::TimerExecutor& checkExecutor)
        : Base(Str("hl7-outbound"), checkExecutor), clock_(checkExecutor.clock()) {}
    /// Checks on the process-wide default executors, as the services run.
    ScriptedChecker() : Base(Str("hl7-outbound")), clock_(quarn::async::steadyTimerClock()) {}
    ~ScriptedChecker() override { deinit(); }

    using Base::itemExecutor;

    void reply(Reply r) {
        const std::lock_guard g(m_);
        replies_.push_back(std::move(r));
    }
    void setHandler(Handler h) {
        const std::lock_guard g(m_);
        handler_ = std::move(h);
    }
    std::vector<TimePoint> fetches() const {
        const std::lock_guard g(m_);
        return fetches_;
    }
    std::vector<Run> runs() const {
        const std::lock_guard g(m_);
        return runs_;
    }
    std::vector<TimePoint> runsOf(const std::string& id) const {
        std::vector<TimePoint> out;
        for (const auto& r : runs())
            if (r.id == id) out.push_back(r.at);
        return out;
    }
    /// "ok <id>" and "fail <id> <attempts> <last>" in the order the hooks were called.
    std::vector<std::string> events() const {
        const std::lock_guard g(m_);
        return events_;
    }
    int maxConcurrent() const {
        const std::lock_guard g(m_);
        return maxConcurrent_;
    }

protected:
    std::vector<TestItem> fetchItems() override {
        Reply r;
        {
            const std::lock_guard g(m_);
            fetches_.push_back(clock_.now());
            if (!replies_.empty()) {
                r = std::move(replies_.front());
                replies_.pop_front();
            }
        }
        if (r.during) r.during();
        if (r.fail) throw quarn::Error(Code::ConnNo, Str("cloud refused"));
        return r.items;
    }

    Duration handleItem(const TestItem& item) override {
        Handler handler;
        int run = 0;
        {
            const std::lock_guard g(m_);
            run = ++runCount_[item.id];
            runs_.push_back({item.id, clock_.now()});
            maxConcurrent_ = std::max(maxConcurrent_, ++concurrent_);
            handler = handler_;
        }
        const quarn::Scope leave([this] {
            const std::lock_guard g(m_);
            --concurrent_;
        });
        return handler ? handler(item, run) : Duration(5ms);
    }

    void onSuccessfulHandling(const TestItem& item, Duration) noexcept override {
        const std::lock_guard g(m_);
        events_.push_back("ok " + item.id);
    }

    void onFailedHandling(const TestItem& item, quarn::Error error, std::uint64_t attempts,
                          bool lastAttempt) noexcept override {
        const std::lock_guard g(m_);
        events_.push_back("fail " + item.id + " " + std::to_string(attempts) + " " + (lastAttempt ? "1" : "0"));
        lastError_ = std::move(error);
    }

    /// Items whose id begins with "bad" are refused.
    void checkItem(const TestItem& item) override {
        if (item.id.starts_with("bad")) throw quarn::Error(Code::InvalidParam, Str("unfit item"));
    }

    void onRefusedItem(const TestItem& item, const quarn::Error& error) noexcept override {
        const std::lock_guard g(m_);
        events_.push_back("refused " + item.id + " " + error.message());
    }

private:
    quarn::async::TimerClock& clock_;
    mutable std::mutex m_;
    std::deque<Reply> replies_;
    Handler handler_;
    std::vector<TimePoint> fetches_;
    std::vector<Run> runs_;
    std::map<std::string, int> runCount_;
    std::vector<std::string> events_;
    quarn::Error lastError_;
    int concurrent_ = 0;
    int maxConcurrent_ = 0;
};

Duration failingWork(const TestItem&, int) { throw quarn::Error(Code::ConnNo, Str("peer down")); }

class PeriodicCheckerTest : public test::EdgeConfigTest {
protected:
    void SetUp() override {
        EdgeConfigTest::SetUp();
        quarn::log::options().enabledTopics[static_cast<std::size_t>(checkerTopic)] = true;
        configure("1s");
        ASSERT_FALSE(checkPool_.init().failed());
        ASSERT_FALSE(checkExecutor_.init().failed());
        checker_ = std::make_unique<ScriptedChecker>(checkExecutor_);
    }
    void TearDown() override {
        checker_.reset();
        checkExecutor_.deinit();
        checkPool_.deinit();
        EdgeConfigTest::TearDown();
    }

    /// The service's section: checks 200 ms to 1.6 s, 3 attempts, 2 threads.
    void configure(const char* retryInterval, std::uint64_t threads = 2) {
        nlohmann::json section = {{"min_check_interval", "200ms"}, {"max_check_interval", "1600ms"},
                                  {"max_attempts", 3},           {"local_retry_interval", retryInterval},
                                  {"message_threads", threads}};
        quarn::conf::globalDoc().loadJson(nlohmann::json{{"services", {{"hl7-outbound", section}}}});
    }

    /// Both executors idle, then the clock on to the next call of either.
    std::optional<TimePoint> step() {
        return clock_.advanceToNextCall({&checkExecutor_, &checker_->itemExecutor()});
    }
    /// Steps until `pred` holds, at most `maxSteps` times.
    template <class Pred>
    bool stepUntil(Pred pred, int maxSteps = 100) {
        for (int i = 0; i < maxSteps; ++i) {
            if (!clock_.waitIdle({&checkExecutor_, &checker_->itemExecutor()})) return false;
            if (pred()) return true;
            if (!step()) return false;
        }
        return pred();
    }

    /// The captured records of the checker's topic with this message.
    std::vector<quarn::test::Record> logged(const std::string& message) const {
        std::vector<quarn::test::Record> out;
        for (const auto& r : capture_.records())
            if (r.message == message) out.push_back(r);
        return out;
    }

    static std::vector<double> gapsMs(const std::vector<TimePoint>& times) {
        std::vector<double> out;
        for (std::size_t i = 1; i < times.size(); ++i)
            out.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
        return out;
    }

    /// A gap within the timer's 5 % jitter of `ms`.
    static void expectJittered(double gap, double ms) {
        EXPECT_GE(gap, ms * 0.95);
        EXPECT_LT(gap, ms * 1.05);
    }

    quarn::test::ScopedCapture capture_;
    quarn::async::ManualTimerClock clock_;
    quarn::async::ThreadPool checkPool_{Str("DefThrPool")};
    quarn::async::TimerExecutor checkExecutor_{Str("DefTmrExc"), checkPool_, clock_};
    std::unique_ptr<ScriptedChecker> checker_;
};

TEST_F(PeriodicCheckerTest, EmptyRepliesBackOffToTheCeilingAndTheCountIsNeverReset) {
    for (int i = 0; i < 5; ++i) checker_->reply({});
    checker_->reply({items({"held"})});
    checker_->reply({});
    // The item fails and waits for its retry, so that nothing re-triggers a check.
    checker_->setHandler(failingWork);

    const TimePoint started = clock_.now();
    checker_->init();
    ASSERT_TRUE(stepUntil([&] { return checker_->fetches().size() >= 8; }));

    const auto fetches = checker_->fetches();
    EXPECT_EQ(fetches.front(), started) << "the first fetch comes at once";
    const auto gaps = gapsMs(fetches);
    ASSERT_GE(gaps.size(), 7u);
    // Five empty replies: 200, 400, 800, 1600, 1600.
    expectJittered(gaps[0], 200);
    expectJittered(gaps[1], 400);
    expectJittered(gaps[2], 800);
    expectJittered(gaps[3], 1600);
    expectJittered(gaps[4], 1600);
    // Items found: the next check comes min_check_interval later, without jitter.
    EXPECT_DOUBLE_EQ(gaps[5], 200);
    // The next empty reply waits the ceiling again: the back-off count is not reset.
    expectJittered(gaps[6], 1600);

    // Six empty replies, and the one that followed the last gap.
    EXPECT_EQ(logged("Server has no items for us, backing-off check").size(), 7u);
    const auto retrieved = logged("Retrieved item(s) from server to process");
    ASSERT_EQ(retrieved.size(), 1u);
    EXPECT_EQ(retrieved[0].level, quarn::log::Level::Info);
    EXPECT_EQ(retrieved[0].fields.at("count"), 1);
    EXPECT_EQ(retrieved[0].fields.at("completedDuring"), 0);
}

TEST_F(PeriodicCheckerTest, AFullQueueSkipsTheFetchAsASuccess) {
    configure("1h");
    checker_->setHandler(failingWork);
    // Three items in flight with two threads: more than the default canCheck allows.
    checker_->reply({items({"a", "b", "c"})});
    checker_->init();
    ASSERT_TRUE(stepUntil([&] { return logged("New item check aborted due to sufficient queue size").size() >= 2; }));

    EXPECT_EQ(checker_->fetches().size(), 1u);
    const auto skipped = logged("New item check aborted due to sufficient queue size");
    EXPECT_EQ(skipped[0].level, quarn::log::Level::Debug);
    EXPECT_EQ(skipped[0].topic, checkerTopic);
    EXPECT_EQ(skipped[0].fields.at("queueSize"), 3);
    // A skipped check counts as a success: the next one is min_check_interval later.
    const auto checks = logged("Starting check for new items");
    ASSERT_GE(checks.size(), 3u);
    EXPECT_EQ(logged("Adding item context").size(), 3u);
}

TEST_F(PeriodicCheckerTest, AFailedFetchIsLoggedAndBacksOff) {
    checker_->reply({{}, true});
    checker_->reply({{}, true});
    checker_->reply({items({"x"})});
    checker_->reply({});
    checker_->setHandler(failingWork);
    checker_->init();
    ASSERT_TRUE(stepUntil([&] { return checker_->fetches().size() >= 5; }));

    const auto gaps = gapsMs(checker_->fetches());
    expectJittered(gaps[0], 200);
    expectJittered(gaps[1], 400);
    EXPECT_DOUBLE_EQ(gaps[2], 200);
    expectJittered(gaps[3], 800);

    const auto failed = logged("Checking for new items failed");
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0].level, quarn::log::Level::Warn);
    EXPECT_THAT(failed[0].fields.at("err").dump(), ::testing::HasSubstr("cloud refused"));
    // A failed fetch is not an empty reply: only the last two fetches were.
    EXPECT_EQ(logged("Server has no items for us, backing-off check").size(), 2u);
}

TEST_F(PeriodicCheckerTest, ARepeatedIdGetsNoSecondContext) {
    checker_->setHandler([](const TestItem& item, int run) -> Duration {
        if (item.id == "a") return failingWork(item, run);
        return Duration(1ms);
    });
    checker_->reply({items({"a"})});
    checker_->reply({items({"a", "b"})});
    checker_->init();
    ASSERT_TRUE(stepUntil([&] { return checker_->fetches().size() >= 2; }));
    ASSERT_TRUE(clock_.waitIdle({&checkExecutor_, &checker_->itemExecutor()}));

    const auto repeated = logged("Item already being processed");
    ASSERT_EQ(repeated.size(), 1u);
    EXPECT_EQ(repeated[0].fields.at("id"), "a");
    EXPECT_EQ(checker_->runsOf("a").size(), 1u);
    EXPECT_EQ(checker_->runsOf("b").size(), 1u);
}

TEST_F(PeriodicCheckerTest, ARefusedItemIsRecordedOnceAndNeverHandledEvenWhenListedAgain) {
    quarn::log::options().level = quarn::log::Level::Debug;
    checker_->reply({items({"bad-1", "ok-1"})});
    checker_->reply({items({"bad-1", "bad-1", "ok-2"})});
    checker_->init();
    ASSERT_TRUE(stepUntil([&] { return checker_->events().size() >= 3 && checker_->fetches().size() >= 2; }));
    checker_->deinit();
    EXPECT_THAT(checker_->events(), ElementsAre("refused bad-1 unfit item", "ok ok-1", "ok ok-2"));
    EXPECT_TRUE(checker_->runsOf("bad-1").empty());
    const auto refused = logged("Refusing item");
    ASSERT_EQ(refused.size(), 1U);
    EXPECT_EQ(refused[0].level, quarn::log::Level::Error);
    EXPECT_EQ(refused[0].fields.at("id"), "bad-1");
    EXPECT_THAT(refused[0].fields.at("error").dump(), ::testing::HasSubstr("unfit item"));
    EXPECT_EQ(logged("Item already refused").size(), 2U);
    // The reply's count is what the cloud sent.
    const auto retrieved = logged("Retrieved item(s) from server to process");
    ASSERT_GE(retrieved.size(), 2U);
    EXPECT_EQ(retrieved[1].fields.at("count"), 3);
}

// A reply whose items were all refused (now or in an earlier reply) brought
// nothing to work on: the check backs off as after an empty reply. A reply that
// also holds an item to work on is an ordinary one.
TEST_F(PeriodicCheckerTest, AReplyOfRefusedItemsOnlyBacksOffAsAnEmptyOne) {
    configure("1h");
    checker_->reply({items({"bad-1"})});
    checker_->reply({items({"bad-1", "bad-2"})});
    checker_->reply({items({"bad-2"})});
    checker_->reply({items({"bad-3", "held"})});
    checker_->reply({items({"bad-4"})});
    // The item fails and waits an hour for its retry, so that nothing re-triggers a check.
    checker_->setHandler(failingWork);
    checker_->init();
    ASSERT_TRUE(stepUntil([&] { return checker_->fetches().size() >= 6; }));

    const auto gaps = gapsMs(checker_->fetches());
    ASSERT_GE(gaps.size(), 5u);
    // Refused items only: 200, 400, 800, as after empty replies.
    expectJittered(gaps[0], 200);
    expectJittered(gaps[1], 400);
    expectJittered(gaps[2], 800);
    // An item to work on beside a refused one: min_check_interval, without jitter.
    EXPECT_DOUBLE_EQ(gaps[3], 200);
    // The back-off count goes on from where it was.
    expectJittered(gaps[4], 1600);

    checker_->deinit();
    const auto events = checker_->events();
    const auto refusals = std::count_if(events.begin(), events.end(),
                                        [](const std::string& e) { return e.starts_with("refused "); });
    EXPECT_EQ(refusals, 4) << ::testing::PrintToString(events);
    EXPECT_EQ(checker_->runsOf("held").size(), 1u);
    const auto onlyRefused = logged("Server has only refused items for us, backing-off check");
    ASSERT_EQ(onlyRefused.size(), 4u);
    EXPECT_EQ(onlyRefused[1].fields.at("count"), 2);
    const auto retrieved = logged("Retrieved item(s) from server to process");
    ASSERT_EQ(retrieved.size(), 1u);
    EXPECT_EQ(retrieved[0].fields.at("count"), 2);
}

// The pool has one thread more than the setting: a value that would wrap, or
// that no pool should be sized by, is refused by init, naming the key.
TEST_F(PeriodicCheckerTest, AThreadSettingBeyondTheCeilingFailsInit) {
    for (const std::uint64_t threads : {service::kMaxCheckerThreads + 1, std::uint64_t{1} << 63,
                                        std::numeric_limits<std::uint64_t>::max()}) {
        SCOPED_TRACE(threads);
        configure("1s", threads);
        ScriptedChecker checker(checkExecutor_);
        try {
            checker.init();
            checker.deinit();
            FAIL() << "init took message_threads " << threads;
        } catch (const quarn::Error& e) {
            EXPECT_TRUE(e.is(Code::InvalidParam)) << e.what();
            EXPECT_THAT(e.message(), ::testing::HasSubstr("services.hl7-outbound.message_threads"));
            EXPECT_THAT(e.message(), ::testing::HasSubstr(std::to_string(threads)));
        }
        checker.deinit();
        EXPECT_TRUE(checker.fetches().empty());
    }
    configure("1s", service::kMaxCheckerThreads);
    ScriptedChecker largest(checkExecutor_);
    EXPECT_NO_THROW(largest.init());
    largest.deinit();
}

TEST_F(PeriodicCheckerTest, AFailingItemRunsMaxAttemptsTimesThenIsRemovedAsFailed) {
    checker_->setHandler(failingWork);
    checker_->reply({items({"a"})});
    checker_->init();
    ASSERT_TRUE(stepUntil([&] { return !logged("removed item").empty(); }));

    EXPECT_THAT(checker_->events(), ElementsAre("fail a 1 0", "fail a 2 0", "fail a 3 1"));
    const auto runs = checker_->runsOf("a");
    ASSERT_EQ(runs.size(), 3u);
    for (double gap : gapsMs(runs)) expectJittered(gap, 1000);
    const auto removed = logged("removed item");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].topic, checkerTopic);
    EXPECT_EQ(removed[0].fields.at("id"), "a");
    EXPECT_EQ(removed[0].fields.at("failed"), true);

    // Given up: no further run, however far time goes.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(step());
    EXPECT_EQ(checker_->runsOf("a").size(), 3u);
}

// A hook that throws an Error holding no code has still failed: the item is
// retried and given up like any other, never left in the queue for good.
TEST_F(PeriodicCheckerTest, AHookThrowingAnErrorWithoutCodeStillFails) {
    checker_->setHandler([](const TestItem&, int) -> Duration { throw quarn::Error(std::source_location::current()); });
    checker_->reply({items({"a"})});
    checker_->init();
    ASSERT_TRUE(stepUntil([&] { return !logged("removed item").empty(); }));

    EXPECT_THAT(checker_->events(), ElementsAre("fail a 1 0", "fail a 2 0", "fail a 3 1"));
    EXPECT_EQ(logged("removed item")[0].fields.at("failed"), true);
}

TEST_F(PeriodicCheckerTest, ASuccessOnTheSecondRunRemovesTheItemAndChecksAtOnce) {
    checker_->setHandler([](const TestItem& item, int run) -> Duration {
        if (run == 1) return failingWork(item, run);
        return Duration(5ms);
    });
    checker_->reply({items({"a"})});
    checker_->init();
    ASSERT_TRUE(stepUntil([&] { return !logged("removed item").empty(); }));
    ASSERT_TRUE(clock_.waitIdle({&checkExecutor_, &checker_->itemExecutor()}));

    EXPECT_THAT(checker_->events(), ElementsAre("fail a 1 0", "ok a"));
    const auto removed = logged("removed item");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].fields.at("failed"), false);
    // The success re-triggered the check cycle: a fetch at the very time of the run.
    const auto runs = checker_->runsOf("a");
    ASSERT_EQ(runs.size(), 2u);
    const auto fetches = checker_->fetches();
    EXPECT_EQ(fetches.back(), runs[1]);
}

TEST_F(PeriodicCheckerTest, AnItemCompletedDuringTheFetchIsNotTakenUpAgainByThatReply) {
    Latch secondFetch;
    checker_->setHandler([&](const TestItem& item, int run) -> Duration {
        // The first run of "a" ends only once the next fetch is in flight.
        if (item.id == "a" && run == 1) {
            EXPECT_TRUE(secondFetch.wait());
        }
        return Duration(1ms);
    });
    checker_->reply({items({"a"})});
    checker_->reply({items({"a", "b"}), false, [&] {
                         secondFetch.open();
                         EXPECT_TRUE(eventually([&] { return !logged("removed item").empty(); }));
                     }});
    checker_->reply({items({"a"})});
    checker_->init();
    ASSERT_TRUE(eventually([&] { return checker_->fetches().size() == 1; }));
    // The item executor is busy with "a": move the check cycle alone on.
    ASSERT_TRUE(clock_.waitIdle({&checkExecutor_}));
    clock_.advance(Duration(200ms));
    ASSERT_TRUE(stepUntil([&] { return checker_->fetches().size() >= 3; }));
    ASSERT_TRUE(clock_.waitIdle({&checkExecutor_, &checker_->itemExecutor()}));

    const auto skipped = logged("Item already completed locally");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].fields.at("id"), "a");
    const auto retrieved = logged("Retrieved item(s) from server to process");
    ASSERT_GE(retrieved.size(), 2u);
    EXPECT_EQ(retrieved[1].fields.at("completedDuring"), 1);
    // "b" was taken from that reply, and the next reply brought "a" back.
    EXPECT_EQ(checker_->runsOf("b").size(), 1u);
    EXPECT_EQ(checker_->runsOf("a").size(), 2u);
}

TEST_F(PeriodicCheckerTest, AtMostThreadCountItemsRunAtOnce) {
    std::atomic<int> running{0};
    checker_->setHandler([&](const TestItem&, int) -> Duration {
        // Each run stays until a third one joins it or a while has passed.
        ++running;
        const auto end = std::chrono::steady_clock::now() + 200ms;
        while (running.load() < 3 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
        --running;
        return Duration(1ms);
    });
    checker_->reply({items({"i0", "i1", "i2", "i3", "i4"})});
    checker_->init();
    ASSERT_TRUE(eventually([&] { return checker_->events().size() == 5; }));
    EXPECT_EQ(checker_->maxConcurrent(), 2);
}

TEST_F(PeriodicCheckerTest, AStopDuringARunCallsNoFurtherHookAndDeinitRepeats) {
    Latch running;
    checker_->setHandler([&](const TestItem& item, int run) -> Duration {
        running.open();
        // Stays until the service's stop reaches this run.
        EXPECT_TRUE(eventually([] { return quarn::async::stopRequested(); }));
        return failingWork(item, run);
    });
    checker_->reply({items({"a"})});
    checker_->init();
    ASSERT_TRUE(running.wait());
    checker_->deinit();
    checker_->deinit();

    EXPECT_EQ(checker_->runsOf("a").size(), 1u);
    EXPECT_THAT(checker_->events(), ElementsAre("fail a 1 0"));
    // The context was dropped by the stop, not removed.
    EXPECT_TRUE(logged("removed item").empty());
    const auto fetches = checker_->fetches().size();
    clock_.advance(Duration(1h));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(checker_->fetches().size(), fetches);
    EXPECT_EQ(checker_->runsOf("a").size(), 1u);
}

// As the services run: checks on the process-wide default executors, whose
// absence fails init. In a child process, which owns those executors alone.
TEST(PeriodicCheckerDefaultExecutors, ChecksRunOnTheProcessWideExecutors) {
    EXPECT_EXIT(
        {
            // The child starts as the whole program does, with the library up
            // for the folder tests: taken down here so that init finds no
            // executors (its teardown leaves this thread unbound).
            quarn::deinit();
            const auto bound = quarn::async::bindExternal();
            ScriptedChecker early;
            bool refused = false;
            try {
                early.init();
            } catch (const quarn::Error& e) {
                refused = e.is(Code::InvalidState);
            }
            if (!refused) std::_Exit(2);
            early.deinit();

            quarn::async::globalInit(4);
            {
                ScriptedChecker checker;
                checker.init();
                if (!eventually([&] { return checker.fetches().size() == 1; })) std::_Exit(3);
                checker.deinit();
                checker.deinit();
            }
            quarn::async::globalDeinit();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The services' sections give the template their own keys.
TEST_F(PeriodicCheckerTest, EachServiceReadsItsOwnSection) {
    quarn::conf::globalDoc().loadJson(nullptr);
    using namespace std::chrono;
    struct Expected {
        Duration minCheck, maxCheck, retry;
        std::uint32_t attempts;
        std::uint64_t threads;
    };
    auto read = []<class S>(S) {
        using Settings = service::CheckerSettings<S>;
        return Expected{Settings::minCheckInterval(), Settings::maxCheckInterval(), Settings::localRetryInterval(),
                        Settings::maxAttempts(), Settings::threads()};
    };
    auto expect = [](const Expected& got, const Expected& want) {
        EXPECT_EQ(got.minCheck, want.minCheck);
        EXPECT_EQ(got.maxCheck, want.maxCheck);
        EXPECT_EQ(got.retry, want.retry);
        EXPECT_EQ(got.attempts, want.attempts);
        EXPECT_EQ(got.threads, want.threads);
    };
    expect(read(Config::Services::DicomExternalRouting{}), {Duration(15s), Duration(120s), Duration(10s), 2, 1});
    expect(read(Config::Services::DownlinkRouting{}), {Duration(15s), Duration(120s), Duration(5s), 2, 4});
    expect(read(Config::Services::HL7Outbound{}), {Duration(20s), Duration(120s), Duration(10s), 3, 2});
    expect(read(Config::Services::HL7OutboundTCP{}), {Duration(20s), Duration(120s), Duration(10s), 3, 2});
}

} // namespace
} // namespace edge
