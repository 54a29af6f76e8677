/*
 * Checks who gets called, in what order and until when, as subscribers come and go on an event.
 * connect returns a Scope that owns the subscription; ending the Scope disconnects, and raise
 * calls those still connected. Most tests hook up recorders that write names to a shared list,
 * raise the event and compare the list, with entryCount showing what the event still stores. The
 * later tests disconnect during a raise, first on the same thread and then from others, where a
 * disconnect has to wait for a running call.
 */
#include "quarnLib/event/Event.h"

#include "quarnLib/error/Error.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/test/support/CaptureSink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using quarn::Scope;
using IntEvent = quarn::event::Event<int>;

/// Subscribers that append their name and the raised value to one log.
struct Calls {
    // Plain vector without a lock, so recorders suit only raises made on a single thread.
    std::vector<std::string> names;
    std::function<void(int)> recorder(std::string name) {
        // The callback keeps a pointer to this Calls, which must therefore stay in place and
        // outlive its subscriptions. The tests declare it before the scopes, so the scopes are
        // destroyed first.
        return [this, name](int) { names.push_back(name); };
    }
};

TEST(EventTest, CallsSubscribersInConnectionOrderUntilTheirScopeEnds) {
    IntEvent event;
    Calls calls;
    event.raise(1);  // no subscribers: nothing happens

    Scope<> a = event.connect(calls.recorder("A"));
    // Held in an optional so that the test can end this subscription early with reset().
    std::optional<Scope<>> b = event.connect(calls.recorder("B"));
    Scope<> c = event.connect(calls.recorder("C"));
    event.raise(1);
    EXPECT_EQ(calls.names, (std::vector<std::string>{"A", "B", "C"}));

    calls.names.clear();
    b.reset();
    // The entry is gone as soon as the scope ends; no raise is needed to clear it away.
    EXPECT_EQ(event.entryCount(), 2u);
    event.raise(2);
    EXPECT_EQ(calls.names, (std::vector<std::string>{"A", "C"}));

    // Moving the scope moves the subscription.
    Scope<> moved = std::move(a);
    calls.names.clear();
    event.raise(3);
    EXPECT_EQ(calls.names, (std::vector<std::string>{"A", "C"}));
}

// Ids are not handed out to the caller, so the test finds them by removing entries by number and
// watching the count.
TEST(EventTest, IdsStartAtOneAndAreNotReused) {
    IntEvent event;
    Calls calls;
    Scope<> a = event.connect(calls.recorder("A"));  // id 1
    std::optional<Scope<>> b = event.connect(calls.recorder("B"));  // id 2
    b.reset();
    Scope<> c = event.connect(calls.recorder("C"));  // id 3, not 2
    // Id 2 went away with B, so this removes nothing. Had C been given the free number, the count
    // would drop to 1 here.
    event.removeContext(2);
    EXPECT_EQ(event.entryCount(), 2u);
    event.removeContext(3);
    EXPECT_EQ(event.entryCount(), 1u);
    event.removeContext(1);
    EXPECT_EQ(event.entryCount(), 0u);
    // The scopes a and c still exist, but their entries were removed by id, so nobody is called.
    event.raise(0);
    EXPECT_TRUE(calls.names.empty());
}

// A subscriber can vanish without disconnecting, which leaves a dead entry behind. Two calls clean
// up such entries: removeContext and raise.
TEST(EventTest, EntriesOfGoneSubscribersArePrunedByRaise) {
    IntEvent event;
    Calls calls;
    Scope<> kept = event.connect(calls.recorder("kept"));
    {
        Scope<> dropped = event.connect(calls.recorder("dropped"));
        dropped.release();  // its context dies with the scope, without a disconnect
    }
    EXPECT_EQ(event.entryCount(), 2u);
    // Ids start at 1, so 0 matches no entry. The count still falls from 2 to 1, because the call
    // also sweeps out the dead one.
    event.removeContext(0);
    EXPECT_EQ(event.entryCount(), 1u);

    {
        Scope<> dropped = event.connect(calls.recorder("dropped"));
        dropped.release();
    }
    event.raise(0);
    EXPECT_EQ(event.entryCount(), 1u);
    EXPECT_EQ(calls.names, std::vector<std::string>{"kept"});
}

// Permanent subscribers have no scope and run last: this one was connected first, yet it comes
// after both scoped entries.
TEST(EventTest, PermanentSubscribersAndChainedEventsAreCalledInTurn) {
    IntEvent event;
    IntEvent chained;
    Calls calls;
    event.connectPermanent(calls.recorder("permanent"));
    Scope<> scoped = event.connect(calls.recorder("scoped"));
    // Connecting an event to another forwards the raise, so chained's subscribers run at this
    // entry's place in the order.
    Scope<> chain = event.connect(chained);
    Scope<> inner = chained.connect(calls.recorder("chained"));
    event.raise(1);
    EXPECT_EQ(calls.names, (std::vector<std::string>{"scoped", "chained", "permanent"}));
}

TEST(EventTest, ArgumentsReachEverySubscriber) {
    quarn::event::Event<quarn::string::StrView, int> event;
    std::vector<std::string> seen;
    // The text arrives as a view, so it is copied into a string before being kept beyond the call.
    Scope<> s1 = event.connect([&](quarn::string::StrView text, int n) { seen.push_back(std::string(text) + std::to_string(n)); });
    Scope<> s2 = event.connect([&](quarn::string::StrView text, int) { seen.push_back(std::string(text)); });
    event.raise("reload", 2);
    EXPECT_EQ(seen, (std::vector<std::string>{"reload2", "reload"}));

    quarn::event::Event<> plain;
    int count = 0;
    Scope<> s3 = plain.connect([&] { ++count; });
    plain.raise();
    EXPECT_EQ(count, 1);
}

// raise catches what a subscriber throws, logs it and goes on to the next one. The record names
// the place where the subscriber was connected, since the exception alone would not tell which one
// it was.
TEST(EventTest, AThrowingSubscriberIsLoggedAtWarnAndTheOthersStillRun) {
    struct Case {
        const char* name;
        std::function<void(int)> thrower;
        quarn::log::Level level;
        bool logged;
        const char* text;
    };
    // The record has level Warn, so it passes the thresholds Debug and Warn and is dropped at
    // Error. In the last row the throw is still contained, just not logged.
    const Case cases[] = {
        {"runtime_error", [](int) { throw std::runtime_error("disk gone"); }, quarn::log::Level::Debug, true,
         "disk gone"},
        {"quarn::Error", [](int) { throw quarn::Error(quarn::error::Code::InvalidState, "bad state"); },
         quarn::log::Level::Warn, true, "bad state"},
        {"filtered", [](int) { throw std::runtime_error("quiet"); }, quarn::log::Level::Error, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quarn::test::ScopedCapture capture;
        quarn::log::setLevel(c.level);
        // Kept off so that the one record counted below is the event's own report.
        quarn::log::setTopic(quarn::log::Topic::Error, false);
        IntEvent event;
        Calls calls;
        Scope<> a = event.connect(calls.recorder("A"));
        const auto throwerLocation = std::source_location::current();
        // The location is passed explicitly, so the test knows which line the message has to name.
        Scope<> b = event.connect(c.thrower, throwerLocation);
        Scope<> d = event.connect(calls.recorder("C"));

        EXPECT_NO_THROW(event.raise(1));
        EXPECT_EQ(calls.names, (std::vector<std::string>{"A", "C"}));
        const auto records = capture.records();
        if (!c.logged) {
            EXPECT_TRUE(records.empty());
            continue;
        }
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, quarn::log::Level::Warn);
        EXPECT_FALSE(records[0].topic.has_value());
        EXPECT_TRUE(records[0].message.starts_with("Throw from signal call allocation location: "));
        EXPECT_NE(records[0].message.find("EventTest.cpp:" + std::to_string(throwerLocation.line())),
                  std::string::npos)
            << records[0].message;
        EXPECT_NE(records[0].message.find(c.text), std::string::npos);

        // The subscription survives the throw.
        calls.names.clear();
        event.raise(2);
        EXPECT_EQ(calls.names, (std::vector<std::string>{"A", "C"}));
        // One more record from the second raise shows that the thrower was called again.
        EXPECT_EQ(capture.records().size(), 2u);
    }
}

// A subscriber added during a raise waits for the next one, while one removed during a raise is
// skipped at once, even if its turn was still to come.
TEST(EventTest, SubscribersConnectedOrDisconnectedDuringARaise) {
    IntEvent event;
    Calls calls;
    std::optional<Scope<>> late;
    std::optional<Scope<>> victim;
    Scope<> first = event.connect([&](int) {
        calls.names.push_back("first");
        // Connects once only; without the check, the second raise would replace the subscription
        // with a new one.
        if (!late) late = event.connect(calls.recorder("late"));
        victim.reset();  // a subscriber later in this raise
    });
    // Connected after first, so its turn in the raise comes after the reset made by first.
    victim = event.connect(calls.recorder("victim"));
    event.raise(1);
    EXPECT_EQ(calls.names, std::vector<std::string>{"first"});
    calls.names.clear();
    event.raise(2);
    EXPECT_EQ(calls.names, (std::vector<std::string>{"first", "late"}));
}

// A disconnect normally waits for a running call. When that call is on the same thread it could
// never finish, so here the disconnect must return at once.
TEST(EventTest, ASubscriberCanEndItsOwnSubscriptionFromInsideItsCallback) {
    IntEvent event;
    IntEvent inner;
    Calls calls;
    std::optional<Scope<>> self;
    self = event.connect([&](int) {
        calls.names.push_back("self");
        self.reset();  // returns: the call in progress is this thread's own
        // Runs after the subscription has ended and still uses the captured calls, so the event
        // has to keep the callback alive until it returns.
        calls.names.push_back("self after");
    });
    Scope<> after = event.connect(calls.recorder("after"));

    // Ended from a nested raise, further down the same thread's stack.
    std::optional<Scope<>> outer;
    Scope<> innerSub = inner.connect([&](int) { outer.reset(); });
    // The call chain is event, outer, inner, innerSub, and the last of these ends outer while
    // outer is still running two levels up. Waiting for it would hang the thread.
    outer = event.connect([&](int) {
        calls.names.push_back("outer");
        inner.raise(0);
    });

    event.raise(1);
    EXPECT_EQ(calls.names, (std::vector<std::string>{"self", "self after", "after", "outer"}));
    calls.names.clear();
    event.raise(2);
    EXPECT_EQ(calls.names, std::vector<std::string>{"after"});
    // self and outer have left no entries behind; after is the one remaining.
    EXPECT_EQ(event.entryCount(), 1u);
}

// Two latches force the overlap: entered tells the test that the callback is running, and
// disconnecting holds the callback until the other thread is about to disconnect.
TEST(EventTest, DisconnectWaitsForACallRunningOnAnotherThread) {
    IntEvent event;
    std::atomic<bool> disconnectReturned = false;
    std::atomic<bool> returnedWhileRunning = false;
    std::atomic<int> calls = 0;
    std::latch entered(1), disconnecting(1);
    std::optional<Scope<>> scope = event.connect([&](int) {
        // A later call only counts itself. It must not reach the latch, which may not be counted
        // down below zero.
        if (++calls > 1) return;
        entered.count_down();
        disconnecting.wait();
        // Give a faulty disconnect every chance to return now.
        for (int i = 0; i < 20000 && !disconnectReturned; ++i) std::this_thread::yield();
        // Stored while the callback is still running: true would mean that the disconnect did not
        // wait for it.
        returnedWhileRunning = disconnectReturned.load();
    });

    std::jthread raiser([&] { event.raise(1); });
    entered.wait();
    std::jthread disconnector([&] {
        disconnecting.count_down();
        scope.reset();
        disconnectReturned = true;
    });
    // Joined before the flag is read: the disconnect returns only after the callback has finished,
    // so the flag has its final value.
    disconnector.join();
    EXPECT_FALSE(returnedWhileRunning);
    raiser.join();
    // Raised again after the disconnect; a count still at 1 shows that the subscriber was not
    // called.
    event.raise(2);
    EXPECT_EQ(calls, 1);
}

// Four threads raise without pause while this one ends 16 subscriptions in turn and adds
// short-lived ones. A call that starts after its disconnect has returned is counted as late.
TEST(EventTest, NoCallStartsAfterADisconnectReturnsUnderConcurrentRaises) {
    IntEvent event;
    constexpr int subscribers = 16;
    constexpr int raisers = 4;
    std::atomic<int> lateCalls = 0;
    std::atomic<bool> running = true;
    std::vector<std::optional<Scope<>>> scopes(subscribers);
    std::vector<std::atomic<bool>> ended(subscribers);
    for (int i = 0; i < subscribers; ++i)
        scopes[i] = event.connect([&, i](int) {
            // ended[i] is set after reset() has returned, so a callback that sees it true ran too
            // late.
            if (ended[i]) ++lateCalls;
        });

    // Counts the raising threads and this one, so that they all start together and the disconnects
    // meet running raises.
    std::latch start(raisers + 1);
    std::vector<std::jthread> threads;
    for (int r = 0; r < raisers; ++r)
        threads.emplace_back([&, r] {
            start.arrive_and_wait();
            while (running) event.raise(r);
        });
    start.arrive_and_wait();
    for (int i = 0; i < subscribers; ++i) {
        // The order matters: setting ended first would count calls that were still allowed to be
        // running.
        scopes[i].reset();
        ended[i] = true;
        // New subscribers keep joining while the raises run.
        Scope<> transient = event.connect([](int) {});
    }
    // Must come before clear(), which joins the threads; their loops end only when this is false.
    running = false;
    threads.clear();
    EXPECT_EQ(lateCalls, 0);
    // With all raises finished, neither the ended nor the transient subscribers may have left an
    // entry.
    EXPECT_EQ(event.entryCount(), 0u);
}

} // namespace
