/*
 * Tests the blocking queue: order of items, waiting, cancellation, stop requests, capacity and
 * lock sharing. The fixture binds a Thread to the test's OS thread, and helper threads that call
 * the queue bind their own. Blocking cases follow one pattern: the helper takes the queue's lock,
 * counts a latch down and calls the operation, so the test's next locking call gets through once
 * the helper waits. Results written by a helper are read after join, which makes them visible to
 * the test.
 */
#include "quarnLib/async/BlockingQueue.h"
#include "quarnLib/async/Thread.h"
#include "quarnLib/async/currentThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <latch>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using quarn::Error;
using quarn::ErrorOr;
using quarn::async::ConditionMutex;
using quarn::async::Lock;
using quarn::error::Code;
using quarn::time::Duration;
using IntQueue = quarn::async::Queue<unsigned int>;

void expectError(const Error& e, Code code, const std::string& message) {
    EXPECT_TRUE(e.is(code)) << e.what();
    EXPECT_EQ(e.message(), message);
}

template <class T>
void expectError(const ErrorOr<T>& r, Code code, const std::string& message) {
    // A fatal assertion leaves just this helper, so error() is not reached on a value and the
    // calling test carries on.
    ASSERT_FALSE(r.hasValue());
    expectError(r.error(), code, message);
}

// Gives the calling OS thread a current Thread while it lives, as every thread of
// the program has one: the queue's stop test without a token asks it.
class BoundThread {
public:
    // The members are initialised in declaration order, so the earlier binding is read into
    // previous_ before the body replaces it.
    explicit BoundThread(const char* name)
        : thread_(name, std::source_location::current()), previous_(quarn::async::internal::currentThreadOrNull()) {
        quarn::async::internal::setCurrentThread(thread_);
    }
    // Puts back what the OS thread had before (the main thread's binding).
    ~BoundThread() {
        // Runs before thread_ is destroyed, so the OS thread is no longer bound to it when it goes
        // away.
        if (previous_ != nullptr) quarn::async::internal::setCurrentThread(*previous_);
        else quarn::async::internal::clearCurrentThread();
    }
    // A copy would restore the binding a second time from its own destructor.
    BoundThread(const BoundThread&) = delete;
    BoundThread& operator=(const BoundThread&) = delete;

    quarn::async::Thread& thread() noexcept { return thread_; }

private:
    quarn::async::Thread thread_;
    // Not owned; null when the OS thread had no binding before.
    quarn::async::Thread* previous_;
};

class BlockingQueueTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for every test, so a stop requested on this thread does not
    // carry over into the next one.
    BoundThread main_{"Main"};
};

Error shutdownError() { return Error(Code::StopRequested, "Shutdown of thread pool"); }

// Runs `op` on a thread that already holds the queue's lock when it calls `op`.
// Once `ready` has been counted down, the queue's lock can only be taken by another
// thread after `op` is blocked in its wait with every level released.
template <class Op>
std::jthread runHoldingLock(ConditionMutex& cm, std::latch& ready, Op op) {
    // The queue and the latch are captured by reference and must outlive the thread. Callers
    // declare the returned jthread after them, so its destructor joins before they are destroyed.
    return std::jthread([&cm, &ready, op]() mutable {
        const BoundThread bound("Helper");
        // The operation locks again by itself, so its wait has to give up two levels, not one.
        const auto held = cm.lock();
        ready.count_down();
        op();
    });
}

TEST_F(BlockingQueueTest, PushBackIsFifoAndPushFrontIsLifo) {
    IntQueue q;
    for (unsigned int v : {0u, 1u, 2u}) ASSERT_FALSE(q.pushBack(v).failed());
    for (unsigned int v : {0u, 1u, 2u}) EXPECT_EQ(q.popFront().value(), v);

    ASSERT_FALSE(q.pushBack(10).failed());
    ASSERT_FALSE(q.pushBack(11).failed());
    ASSERT_FALSE(q.pushFront(5).failed());
    ASSERT_FALSE(q.pushFront(4).failed());
    EXPECT_EQ(q.size(), 4u);
    // The front pushes put 5 before 10 and then 4 before 5, which gives 4, 5, 10, 11.
    for (unsigned int v : {4u, 5u, 10u, 11u}) EXPECT_EQ(q.popFront().value(), v);
    EXPECT_EQ(q.size(), 0u);
}

TEST_F(BlockingQueueTest, PopFrontWaitsForAPushAndReleasesEveryLevel) {
    IntQueue q;
    std::latch ready(1);
    ErrorOr<unsigned int> popped;
    auto popper = runHoldingLock(q, ready, [&] { popped = q.popFront(); });
    ready.wait();
    ASSERT_FALSE(q.pushBack(7).failed());  // takes the lock the popper holds twice
    popper.join();
    EXPECT_EQ(popped.value(), 7u);
    EXPECT_EQ(q.size(), 0u);
}

TEST_F(BlockingQueueTest, CancelWakesTwoBlockedPopsWithTheStoredError) {
    IntQueue q;
    // Counts both poppers. The second can take the lock and count down only after the first has
    // released it in its wait.
    std::latch ready(2);
    // Sized in full before the threads start, because each one keeps a reference to its element
    // and a reallocation would invalidate it.
    std::vector<ErrorOr<unsigned int>> popped(2);
    std::vector<std::jthread> poppers;
    for (auto& result : popped) poppers.push_back(runHoldingLock(q, ready, [&q, &result] { result = q.popFront(); }));
    ready.wait();
    q.cancel(shutdownError());
    for (auto& t : poppers) t.join();
    // Both pops must report the error, so cancel has to wake every waiter and the error must stay
    // stored after the first has read it.
    for (const auto& result : popped) expectError(result, Code::StopRequested, "Shutdown of thread pool");
}

TEST_F(BlockingQueueTest, CancelledQueueKeepsItsItemsAndRefusesEveryOperation) {
    IntQueue q;
    ASSERT_FALSE(q.pushBack(1).failed());
    q.cancel(shutdownError());

    expectError(q.popFront(), Code::StopRequested, "Shutdown of thread pool");
    expectError(q.pushBack(2), Code::StopRequested, "Shutdown of thread pool");
    expectError(q.pushFront(3), Code::StopRequested, "Shutdown of thread pool");
    expectError(q.tryPopFrontFor(Duration(1s)), Code::StopRequested, "Shutdown of thread pool");
    // The refused pushes added nothing and the refused pops took nothing, so the first item is
    // still there.
    EXPECT_EQ(q.size(), 1u);

    // A second cancel replaces the stored error.
    q.cancel(Error(Code::InvalidState, "second"));
    expectError(q.popFront(), Code::InvalidState, "second");

    // Once empty, a try-pop reports the emptiness before the cancellation.
    q.clear();
    EXPECT_EQ(q.size(), 0u);
    expectError(q.tryPopFrontFor(Duration(0s)), Code::TryFail, "Empty");

    // The owner reuses the queue by discarding the error.
    q.cancelError.reset();
    ASSERT_FALSE(q.pushBack(9).failed());
    EXPECT_EQ(q.popFront().value(), 9u);
}

TEST_F(BlockingQueueTest, StoppedTokenRefusesWithoutChangingTheQueue) {
    IntQueue q;
    ASSERT_FALSE(q.pushBack(1).failed());
    std::stop_source stopped;
    // Stopped before the first call, so the refusals below happen on entry even though an item is
    // ready.
    stopped.request_stop();
    const IntQueue::Token token = stopped.get_token();

    expectError(q.pushBack(2, token), Code::Cancelled, "Queue was cancelled");
    expectError(q.pushFront(2, token), Code::Cancelled, "Queue was cancelled");
    expectError(q.popFront(token), Code::Cancelled, "Queue was cancelled");
    expectError(q.tryPopFrontFor(Duration(0s), token), Code::Cancelled, "Queue was cancelled");
    std::optional<Lock> held;
    expectError(q.popFrontAcquireNoNotify(held, token), Code::Cancelled, "Queue was cancelled");
    // A refused pop must not hand over a lock, or the caller would keep the queue locked without
    // having an item.
    EXPECT_FALSE(held.has_value());
    EXPECT_EQ(q.size(), 1u);
    EXPECT_EQ(q.popFront().value(), 1u);  // without the token the item is there
}

TEST_F(BlockingQueueTest, WithoutATokenTheThreadsStopRefuses) {
    IntQueue q;
    ASSERT_FALSE(q.pushBack(1).failed());
    // Stops the Thread bound by the fixture, which the calls without a token consult.
    main_.thread().requestStop();

    expectError(q.pushBack(2), Code::Cancelled, "Queue was cancelled");
    expectError(q.popFront(), Code::Cancelled, "Queue was cancelled");
    EXPECT_EQ(q.size(), 1u);

    // A given token is asked instead of the thread.
    std::stop_source open;
    const IntQueue::Token token = open.get_token();
    // The thread's stop is still set; the push succeeds because the token given here has not been
    // stopped.
    ASSERT_FALSE(q.pushBack(2, token).failed());
    EXPECT_EQ(q.popFront(token).value(), 1u);
    EXPECT_EQ(q.popFront(token).value(), 2u);
}

TEST(BlockingQueueDeathTest, WithoutATokenTheGlobalStopRefuses) {
    // The global stop cannot be undone: request it in a child process only.
    const auto child = [] {
        // This test does not use the fixture, so the child binds a Thread for itself.
        const BoundThread bound("Main");
        IntQueue q;
        const bool pushed = !q.pushBack(1).failed();
        quarn::async::globalStopSource().request_stop();
        const auto popped = q.popFront();
        // The size check shows that the refused pop left the item in place.
        const bool refused = !popped.hasValue() && popped.error().is(Code::Cancelled) && q.size() == 1;
        // The exit status carries the outcome to the parent process. std::_Exit ends the child at
        // once, without running destructors or atexit handlers.
        std::_Exit(pushed && refused ? 0 : 1);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

TEST_F(BlockingQueueTest, StopRequestWakesABlockedPop) {
    IntQueue q;
    std::stop_source source;
    std::latch ready(1);
    ErrorOr<unsigned int> popped;
    auto popper = runHoldingLock(q, ready, [&] { popped = q.popFront(source.get_token()); });
    ready.wait();
    { const auto lock = q.lock(); }  // the popper is blocked in its wait now
    // Because the lock was taken and released above, the popper is already waiting: the stop has
    // to wake it and cannot simply be noticed on entry.
    source.request_stop();
    popper.join();
    expectError(popped, Code::Cancelled, "Queue was cancelled");
}

TEST_F(BlockingQueueTest, ClearKeepsAWaitingPopWaitingForTheNextItem) {
    IntQueue q;
    std::latch ready(1);
    ErrorOr<unsigned int> popped;
    auto popper = runHoldingLock(q, ready, [&] { popped = q.popFront(); });
    ready.wait();
    // The queue is already empty, so this must not make the pop return; it has to go on waiting
    // until the push of 3.
    q.clear();
    ASSERT_FALSE(q.pushBack(3).failed());
    popper.join();
    EXPECT_EQ(popped.value(), 3u);
}

TEST_F(BlockingQueueTest, TryPopFrontForNeverWaitsForAnItem) {
    IntQueue q;
    // A very long bound still answers at once on an empty, unlocked queue.
    expectError(q.tryPopFrontFor(Duration(std::chrono::hours(1000))), Code::TryFail, "Empty");
    ASSERT_FALSE(q.pushBack(4).failed());
    EXPECT_EQ(q.tryPopFrontFor(Duration(0s)).value(), 4u);
}

TEST_F(BlockingQueueTest, TryPopFrontForGivesUpWhenTheLockStaysHeld) {
    IntQueue q;
    ASSERT_FALSE(q.pushBack(4).failed());
    std::latch locked(1);
    std::latch done(1);
    // The lock has to be held by another thread, since the same thread may take it again. The
    // first latch shows that it is held, the second keeps it held until the try has given up.
    std::jthread holder([&] {
        const auto lock = q.lock();
        locked.count_down();
        done.wait();
    });
    locked.wait();
    expectError(q.tryPopFrontFor(Duration(10ms)), Code::TryFail, "Lock held");
    // Must come before the join, because the holder waits for it and would otherwise never end.
    done.count_down();
    holder.join();
    EXPECT_EQ(q.size(), 1u);
}

TEST_F(BlockingQueueTest, PopFrontAcquireNoNotifyHandsTheLockToTheCaller) {
    IntQueue q;
    ASSERT_FALSE(q.pushBack(1).failed());
    ASSERT_FALSE(q.pushBack(2).failed());
    {
        // The inner scope ends the lock's life, so the count after it must be back to zero.
        std::optional<Lock> held;
        const auto popped = q.popFrontAcquireNoNotify(held);
        EXPECT_EQ(popped.value(), 1u);
        ASSERT_TRUE(held.has_value());
        EXPECT_TRUE(held->owns_lock());
        EXPECT_TRUE(q.mutex().heldByCaller());
        // Exactly one level is left, the one now owned by held; a level kept inside the pop would
        // give 2.
        EXPECT_EQ(q.mutex().holderCount(), 1);
        // The items are read directly here, which is in order because this thread holds the lock.
        EXPECT_EQ(q.items.size(), 1u);
    }
    EXPECT_EQ(q.mutex().holderCount(), 0);

    q.cancel(shutdownError());
    std::optional<Lock> held;
    expectError(q.popFrontAcquireNoNotify(held), Code::StopRequested, "Shutdown of thread pool");
    EXPECT_FALSE(held.has_value());
    EXPECT_EQ(q.mutex().holderCount(), 0);
}

TEST_F(BlockingQueueTest, PopFrontAcquireNoNotifyReleasesTheLockWhenCancelledWhileWaiting) {
    IntQueue q;
    std::latch ready(1);
    ErrorOr<unsigned int> popped;
    // Starts as true, so the final check passes only if the popper reached its last statement and
    // found nothing held.
    bool heldAfter = true;
    // Written out instead of using runHoldingLock, because the check must run on the popper's own
    // thread after the outer lock is gone.
    std::jthread popper([&] {
        const BoundThread bound("Popper");
        std::optional<Lock> held;
        {
            const auto outer = q.lock();
            ready.count_down();
            popped = q.popFrontAcquireNoNotify(held);
        }
        // Evaluated here since heldByCaller asks about the calling thread; from the test's thread
        // it would say nothing about the popper.
        heldAfter = held.has_value() || q.mutex().heldByCaller();
    });
    ready.wait();
    q.cancel(shutdownError());
    popper.join();
    expectError(popped, Code::StopRequested, "Shutdown of thread pool");
    EXPECT_FALSE(heldAfter);
}

TEST_F(BlockingQueueTest, BoundedPushWaitsForRoomAndCancelWakesIt) {
    // Capacity 1: the single item pushed next fills the queue, so a further push has to wait.
    IntQueue q(1);
    ASSERT_FALSE(q.pushBack(1).failed());
    {
        std::latch ready(1);
        Error pushed;
        auto pusher = runHoldingLock(q, ready, [&] { pushed = q.pushBack(2); });
        ready.wait();
        // Gets the lock once the push is waiting, and takes 1; the waiting push can then add 2.
        EXPECT_EQ(q.popFront().value(), 1u);  // makes room for the waiting push
        pusher.join();
        EXPECT_FALSE(pushed.failed());
    }
    EXPECT_EQ(q.size(), 1u);
    {
        std::latch ready(1);
        Error pushed;
        // The queue is full again with 2, so this push waits until cancel wakes it with the error.
        auto pusher = runHoldingLock(q, ready, [&] { pushed = q.pushFront(3); });
        ready.wait();
        q.cancel(shutdownError());
        pusher.join();
        expectError(pushed, Code::StopRequested, "Shutdown of thread pool");
    }
    // The 3 was refused and must not have entered. The size is asserted first because front() on
    // an empty container is undefined.
    ASSERT_EQ(q.items.size(), 1u);
    EXPECT_EQ(q.items.front(), 2u);
}

TEST_F(BlockingQueueTest, SharingQueueUsesTheOwnersLockAndWakesItsWaiters) {
    ConditionMutex owner;
    quarn::async::Queue<std::shared_ptr<int>> q(owner);
    // Equal addresses show that the queue uses the owner's mutex and condition themselves, not its
    // own pair.
    EXPECT_EQ(&q.mutex(), &owner.mutex());
    EXPECT_EQ(&q.condition(), &owner.condition());

    // A waiter on the owner's condition sees the item pushed through the queue.
    std::latch ready(1);
    std::jthread waiter([&] {
        auto lock = owner.lock();
        ready.count_down();
        // The condition is tested under the shared lock, so a push made before the wait begins
        // would be seen too.
        quarn::async::waitUntil(owner, lock, [&] { return !q.items.empty(); });
    });
    ready.wait();
    ASSERT_FALSE(q.pushBack(std::make_shared<int>(42)).failed());
    waiter.join();
    // The waiter looked at the queue without taking anything, so the item is still there to pop.
    const auto popped = q.popFront();
    ASSERT_TRUE(popped.hasValue());
    EXPECT_EQ(*popped.value(), 42);
}

} // namespace
