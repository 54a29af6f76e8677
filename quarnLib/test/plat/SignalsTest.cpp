/*
 * Sends real signals to the test process and checks what reaches the subscribers of signalEvent. A
 * signal passes into a queue, a dispatcher thread takes it out and calls the subscribers, and a
 * recorder there stores the value under a mutex for the test thread to wait on. Init must have
 * succeeded before a signal is sent, since the default action of those used would end the process.
 * To look at the queue itself, tests hold the dispatcher inside a subscriber and release it later.
 */
#include "quarnLib/plat/signals.h"

#include "quarnLib/async/currentThread.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/test/support/CaptureSink.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace quarn::plat {
namespace {

using namespace std::chrono_literals;

/// Generous bound for every wait, so that a fault fails a test instead of hanging it.
constexpr auto patience = 30s;
// The same bound in the library's own type, for waitForPendingSignals; change both together.
const time::Duration patienceDuration = time::Duration(std::chrono::seconds(30));

// The two casts take the values just outside the enumerators, 6 and -1, which must give an empty
// text.
TEST(SignalTextTest, EnumeratorNamesAndEmptyOutsideTheRange) {
    const struct {
        Signal value;
        const char* text;
    } cases[] = {
        {Signal::Reload, "Reload"},  {Signal::Interrupt, "Interrupt"}, {Signal::Quit, "Quit"},
        {Signal::Alarm, "Alarm"},    {Signal::User1, "User1"},         {Signal::User2, "User2"},
        {static_cast<Signal>(6), ""}, {static_cast<Signal>(-1), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(toString(c.value), c.text) << static_cast<int>(c.value);
}

/// A subscriber that stays in its call until opened, or until the stop of the
/// thread it runs on (deinitSignals stops the dispatcher's own source too).
class Gate {
public:
    // Reports its entry before it waits, so the test can tell that the dispatcher is held. A stop
    // request ends the wait even while open_ is false. Nothing closes the gate again, so once
    // opened it lets later calls straight through.
    void pass() {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, async::currentStopToken(), [this] { return open_; });
    }
    bool waitEntered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [this] { return entered_; });
    }
    // Notifies after the lock is released, so a woken thread does not run straight into a held
    // mutex.
    void open() {
        {
            const std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    // The wait that takes a stop token exists for condition_variable_any, not for
    // condition_variable.
    std::condition_variable_any changed_;
    bool entered_ = false;
    bool open_ = false;
};

class SignalsTest : public testing::Test {
protected:
    // The recorder is connected before init, so no value can be dispatched without being recorded.
    void SetUp() override {
        log::setLevel(log::Level::Info);
        log::setTopic(log::Topic::Signal, true);
        connectRecorder();
        ASSERT_FALSE(init().failed());
    }
    // Opens the gate first, so that a subscriber still held there can return. Runs after tests
    // that have already called deinitSignals, so a second call must do no harm. The hangup setting
    // outlives the fixture and is put back for the next test.
    void TearDown() override {
        gate_.open();
        deinitSignals();
        setHangupIsReload(false);
    }

    void connectRecorder() {
        // Runs on the dispatcher thread, hence the mutex around values_.
        recorder_ = signalEvent().connect([this](Signal s) {
            {
                const std::lock_guard lock(mutex_);
                values_.push_back(s);
            }
            received_.notify_all();
        });
    }

    /// The values received once there are at least `count` of them.
    std::vector<Signal> waitForValues(std::size_t count) {
        // On a timeout it returns what has arrived so far, and the caller's comparison fails with
        // those values shown.
        std::unique_lock lock(mutex_);
        received_.wait_for(lock, patience, [&] { return values_.size() >= count; });
        return values_;
    }

    std::vector<Signal> values() {
        const std::lock_guard lock(mutex_);
        return values_;
    }

    /// Messages of the records with that level, or that topic, in order.
    std::vector<string::Str> messages(std::optional<log::Level> level, std::optional<log::Topic> topic = {}) const {
        std::vector<string::Str> out;
        for (const auto& r : capture_.records())
            if ((level && r.level == level) || (topic && r.topic == topic)) out.push_back(r.message);
        return out;
    }

    // Addressed to the process, not to a thread. ASSERT_EQ leaves this helper only, not the test
    // that called it.
    static void send(int signalNumber) { ASSERT_EQ(::kill(::getpid(), signalNumber), 0); }

    /// Holds the dispatcher inside a subscriber for an Interrupt, then queues a
    /// Reload and a Quit behind it.
    void blockDispatchWithTwoQueued() {
        // Holds on Interrupt alone, so the Reload and Quit queued later run through without
        // waiting.
        extra_ = signalEvent().connect([this](Signal s) {
            if (s == Signal::Interrupt) gate_.pass();
        });
        send(SIGINT);
        ASSERT_TRUE(gate_.waitEntered());
        // The dispatcher is inside a subscriber; the queue must still take values.
        send(SIGQUIT);
        // Waits until the first value is queued before sending the next signal; with both pending
        // in the kernel, their order would not be certain.
        ASSERT_TRUE(internal::waitForPendingSignals(1, patienceDuration));
        send(SIGTERM);
        ASSERT_TRUE(internal::waitForPendingSignals(2, patienceDuration));
    }

    test::ScopedCapture capture_;
    Gate gate_;
    std::mutex mutex_;
    std::condition_variable received_;
    std::vector<Signal> values_;
    // Declared after the gate, mutex and values, so the connections are destroyed before the data
    // their subscribers use.
    std::optional<Scope<>> recorder_;
    std::optional<Scope<>> extra_;
};

// SIGINT, SIGQUIT and SIGTERM map the same way under either setting; SIGHUP gives Quit, or Reload
// when the setting is on. The repeated SIGINT shows that equal values are not merged once the
// first has been received.
TEST_F(SignalsTest, SignalsAreMappedAndDispatchedInArrivalOrder) {
    const struct {
        int signalNumber;
        bool hangupIsReload;
        Signal expected;
    } cases[] = {
        {SIGINT, false, Signal::Interrupt}, {SIGINT, false, Signal::Interrupt}, {SIGQUIT, false, Signal::Reload},
        {SIGHUP, false, Signal::Quit},      {SIGHUP, true, Signal::Reload},     {SIGTERM, true, Signal::Quit},
        {SIGTERM, false, Signal::Quit},     {SIGQUIT, true, Signal::Reload},
    };
    std::vector<Signal> expected;
    std::vector<string::Str> expectedInfo;
    for (const auto& c : cases) {
        setHangupIsReload(c.hangupIsReload);
        send(c.signalNumber);
        // A second signal of a number still pending would merge with the first:
        // wait for each before sending the next.
        expected.push_back(c.expected);
        expectedInfo.push_back("Received signal " + toString(c.expected));
        ASSERT_EQ(waitForValues(expected.size()), expected) << "signal " << c.signalNumber;
    }
    EXPECT_EQ(messages(log::Level::Info), expectedInfo);
}

TEST_F(SignalsTest, ThrowingSubscriberDoesNotStopLaterOnes) {
    // Reconnecting the recorder after the throwing subscriber places it behind that one, so a
    // value recorded now must have got past the throw.
    recorder_.reset();
    extra_ = signalEvent().connect([](Signal) { throw std::runtime_error("subscriber failure"); });
    connectRecorder();

    send(SIGINT);
    EXPECT_EQ(waitForValues(1), std::vector<Signal>{Signal::Interrupt});
    const auto warnings = messages(log::Level::Warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("Throw from signal call allocation location:"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("subscriber failure"), std::string::npos) << warnings[0];

    // The dispatcher must also outlive the throw and take a further signal.
    send(SIGTERM);
    EXPECT_EQ(waitForValues(2), (std::vector<Signal>{Signal::Interrupt, Signal::Quit}));
}

TEST_F(SignalsTest, SignalsDuringALongDispatchAreQueuedAtOnceAndDispatchedNext) {
    // An ASSERT in the helper returns from the helper alone; this wrapper ends the test as well.
    ASSERT_NO_FATAL_FAILURE(blockDispatchWithTwoQueued());
    // The recorder was connected before the gate's subscriber, so Interrupt is recorded although
    // the dispatch is still held.
    EXPECT_EQ(values(), std::vector<Signal>{Signal::Interrupt});

    gate_.open();
    EXPECT_EQ(waitForValues(3), (std::vector<Signal>{Signal::Interrupt, Signal::Reload, Signal::Quit}));
}

TEST_F(SignalsTest, DeinitLeavesQueuedValuesUnraisedAndARestartBeginsAfresh) {
    ASSERT_NO_FATAL_FAILURE(blockDispatchWithTwoQueued());

    // Stopping the dispatcher also ends the blocked subscriber (it waits on the
    // dispatcher thread's stop); the two queued values must not follow.
    deinitSignals();
    EXPECT_EQ(values(), std::vector<Signal>{Signal::Interrupt});
    EXPECT_EQ(messages(std::nullopt, log::Topic::Signal),
              (std::vector<string::Str>{"Signal dispatcher started", "Signal dispatcher stopped"}));
    EXPECT_EQ(messages(log::Level::Info), std::vector<string::Str>{"Received signal Interrupt"});

    extra_.reset();
    ASSERT_FALSE(init().failed());
    send(SIGHUP);
    // Recorded values are kept across the restart. A Reload left over in the queue would stand in
    // second place, where Quit from the SIGHUP is expected.
    EXPECT_EQ(waitForValues(2), (std::vector<Signal>{Signal::Interrupt, Signal::Quit}));
}

TEST_F(SignalsTest, SecondInitIsRefusedAndLeavesOneReceiver) {
    const Error again = init();
    EXPECT_TRUE(again.is(error::Code::ThreadAlreadyStarted));
    EXPECT_EQ(again.message(), "Signal Dispatcher");

    // The exact lists show that each signal is still delivered once after the refused init.
    send(SIGINT);
    EXPECT_EQ(waitForValues(1), std::vector<Signal>{Signal::Interrupt});
    send(SIGTERM);
    EXPECT_EQ(waitForValues(2), (std::vector<Signal>{Signal::Interrupt, Signal::Quit}));
}

TEST_F(SignalsTest, InitTakesOverOnlyItsSignalsAndDeinitGivesThemBack) {
    auto blocked = [] {
        sigset_t mask;
        // With a null set nothing is changed and the current mask of this thread is returned.
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        return mask;
    };
    auto handler = [](int signalNumber) {
        struct sigaction current {};
        sigaction(signalNumber, nullptr, &current);
        return current.sa_handler;
    };
    const int taken[] = {SIGINT, SIGHUP, SIGQUIT, SIGTERM};

    // SetUp ran init on this same thread, so its mask shows what init blocked. SIGUSR1 serves as
    // the control that must stay untouched.
    sigset_t mask = blocked();
    for (const int s : taken) EXPECT_EQ(sigismember(&mask, s), 1) << s;
    EXPECT_EQ(sigismember(&mask, SIGUSR1), 0);
    EXPECT_EQ(handler(SIGPIPE), SIG_IGN);
    EXPECT_EQ(handler(SIGUSR1), SIG_DFL);

    deinitSignals();
    mask = blocked();
    for (const int s : taken) EXPECT_EQ(sigismember(&mask, s), 0) << s;
    EXPECT_EQ(handler(SIGPIPE), SIG_DFL);
}

} // namespace
} // namespace quarn::plat
