/*
 * Exercises waits on a ConditionMutex, and on a separate mutex and condition, with and without
 * predicates, time limits and stop tokens. Where a second thread waits, the tests share one
 * handshake: the waiter takes the lock, counts a latch down and starts its wait, while the test
 * thread waits for the latch and then takes the same lock. It can get that lock only after the
 * wait has released it, so a notification or stop request sent afterwards finds the waiter
 * blocked. Joining the waiter then shows that it was woken.
 */
#include "quarnLib/async/ConditionMutex.h"
#include "quarnLib/async/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <stop_token>
#include <thread>

namespace {

using namespace std::chrono_literals;
using quarn::async::ConditionMutex;
using quarn::time::Duration;

TEST(ConditionMutexTest, SharersUseTheFirstOwnersLockAndCondition) {
    ConditionMutex owner;
    ConditionMutex first(owner);
    ConditionMutex second(first);  // built from a sharer: still points at the owner
    EXPECT_FALSE(first.ownMutex.has_value());
    EXPECT_FALSE(first.ownCondition.has_value());
    EXPECT_EQ(second.root, &owner);
    for (ConditionMutex* cm : {&first, &second}) {
        EXPECT_EQ(&cm->mutex(), &owner.mutex());
        EXPECT_EQ(&cm->condition(), &owner.condition());
    }

    // A notify on the last sharer wakes a waiter of the owner.
    std::latch waiting(1);
    std::jthread waiter([&] {
        auto lock = owner.lock();
        waiting.count_down();
        quarn::async::waitUntil(owner, lock);
    });
    waiting.wait();
    { const auto lock = second.lock(); }  // the waiter is blocked in its wait now
    second.notifyAll();
    waiter.join();
    // One notifyAll was made, through second, and the owner's counter reads 1, so the sharer kept
    // no counter of its own.
    EXPECT_EQ(owner.condition().generation.load(), 1);
}

TEST(ConditionWaitTest, AWaiterHoldingThreeLevelsLetsOthersInAndReturnsWithThree) {
    ConditionMutex cm;
    bool ready = false;
    int depthAfter = 0;
    std::latch waiting(1);
    std::jthread waiter([&] {
        auto lock = cm.lock();
        // Together with the Lock above, these two bare calls make the depth 1 + 2 = 3. The wait
        // has to give up all three levels, or the main thread could never take the mutex below.
        cm.mutex().lock();
        cm.mutex().lock();
        waiting.count_down();
        quarn::async::waitUntil(cm, lock, [&] { return ready; });
        depthAfter = cm.mutex().holderCount();
        cm.mutex().unlock();
        cm.mutex().unlock();
    });
    waiting.wait();
    {
        const auto lock = cm.lock();  // only possible while the waiter is blocked
        EXPECT_EQ(cm.mutex().holderCount(), 1);
        // Changed under the lock while the waiter is blocked, and announced only after the lock is
        // released, so the waiter finds true when it tests again.
        ready = true;
    }
    cm.notifyAll();
    waiter.join();
    EXPECT_EQ(depthAfter, 3);
    EXPECT_EQ(cm.mutex().holderCount(), 0);
}

TEST(ConditionWaitTest, NonPositiveDurationsTestThePredicateOnceWithoutBlocking) {
    ConditionMutex cm;
    auto lock = cm.lock();
    for (const Duration d : {Duration(0s), Duration(-5s)})
        for (const bool value : {false, true}) {
            int tests = 0;
            // The predicate decides the result, not the expired time: 0 s with true gives true, 0
            // s with false gives false, and -5 s behaves the same.
            EXPECT_EQ(quarn::async::waitFor(cm, lock, d, [&] { ++tests; return value; }), value);
            EXPECT_GE(tests, 1);
            EXPECT_TRUE(lock.owns_lock());
            EXPECT_EQ(cm.mutex().holderCount(), 1);
        }
}

TEST(ConditionWaitTest, AStopAlreadyRequestedEndsTheWaitWithThePredicatesValue) {
    ConditionMutex cm;
    auto lock = cm.lock();
    std::stop_source stop;
    stop.request_stop();
    int tests = 0;
    // The predicate never holds and there is no deadline, so only the stop can end this call.
    quarn::async::waitUntil(cm, lock, [&] { ++tests; return false; }, stop.get_token());
    EXPECT_GE(tests, 1);
    EXPECT_TRUE(quarn::async::waitFor(cm, lock, Duration(1h), [] { return true; }, stop.get_token()));
    EXPECT_FALSE(quarn::async::waitFor(cm, lock, Duration(1h), [] { return false; }, stop.get_token()));
    quarn::async::waitUntil(cm, lock, stop.get_token());  // predicate-less form as well
}

TEST(ConditionWaitTest, AStopRequestFromAnotherThreadWakesTheWaiter) {
    ConditionMutex cm;
    std::stop_source stop;
    std::latch waiting(1);
    // Starts as true, so the last check passes only if waitFor itself returned false.
    bool result = true;
    std::jthread waiter([&] {
        auto lock = cm.lock();
        waiting.count_down();
        // The largest Duration: no overflow into an immediate time-out.
        result = quarn::async::waitFor(cm, lock, Duration::fromNanoseconds(INT64_MAX), [] { return false; },
                                       stop.get_token());
    });
    waiting.wait();
    { const auto lock = cm.lock(); }
    stop.request_stop();
    waiter.join();
    EXPECT_FALSE(result);
}

TEST(ConditionWaitTest, ThePlainWaitIgnoresNotificationsFromBeforeItStarted) {
    ConditionMutex cm;
    cm.notifyAll();
    bool returned = false;
    std::latch waiting(1);
    std::jthread waiter([&] {
        auto lock = cm.lock();
        waiting.count_down();
        quarn::async::waitUntil(cm, lock);
        returned = true;
    });
    waiting.wait();
    {
        const auto lock = cm.lock();
        // The waiter sets returned while holding the lock, so reading it under the lock is free of
        // a race. Had the early notification counted, the flag would already be true.
        EXPECT_FALSE(returned);
    }
    cm.notifyAll();
    waiter.join();
    EXPECT_TRUE(returned);
}

TEST(ConditionWaitTest, DeadlineFormsReportWhetherTheirConditionHeld) {
    ConditionMutex cm;
    auto lock = cm.lock();
    const auto past = std::chrono::steady_clock::now();
    EXPECT_FALSE(quarn::async::waitUntil(cm, lock, past));
    EXPECT_FALSE(quarn::async::waitUntil(cm, lock, past, [] { return false; }));
    EXPECT_FALSE(quarn::async::waitFor(cm, lock, Duration(1ms), [] { return false; }));

    // A notification during a deadline wait ends it with true.
    std::latch waiting(1);
    std::jthread notifier([&] {
        waiting.wait();
        { const auto l = cm.lock(); }
        cm.notifyAll();
    });
    // This thread has held the lock since the test began, so the notifier stays stuck at its own
    // lock until the wait below releases it. Its notification therefore cannot come too early.
    waiting.count_down();
    EXPECT_TRUE(quarn::async::waitUntil(cm, lock, std::chrono::steady_clock::time_point::max()));
}

TEST(ConditionWaitTest, ALockAndConditionHeldSideBySideCanBeWaitedOn) {
    quarn::async::internal::Mutex mutex;
    quarn::async::internal::Condition condition;
    bool executing = false;
    std::latch waiting(1);
    std::jthread waiter([&] {
        quarn::async::Lock lock = mutex.lockAt();
        waiting.count_down();
        quarn::async::waitUntil({mutex, condition}, lock, [&] { return executing; });
    });
    waiting.wait();
    {
        const auto lock = mutex.lockAt();
        executing = true;
    }
    condition.notifyAll();
    waiter.join();
}

TEST(ConditionWaitDeathTest, WaitingWithoutTheLockIsFatal) {
    ConditionMutex cm;
    ConditionMutex other;
    // The statement runs in a child process. A lock is held there, but on the mutex of other,
    // which must not pass for the lock of cm.
    EXPECT_DEATH(
        {
            quarn::async::Lock lock = other.lock();
            quarn::async::waitUntil(cm, lock);
        },
        "Wait without holding the lock of its condition");
}

} // namespace
