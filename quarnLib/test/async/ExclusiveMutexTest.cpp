/*
 * Checks the record a recursive mutex keeps of its holder: the nesting depth, the holder's thread
 * id and the source location of the outermost acquisition. The tests move the depth with bare lock
 * and unlock calls, scoped locks, timed tries and unlockAll, and compare the record along the way.
 * Whether the mutex is free is asked from a second thread, because a try on the holding thread
 * would simply nest. The last test applies the same checks to the global mutex.
 */
#include "quarnLib/async/internal/ExclusiveMutex.h"
#include "quarnLib/conf/lockGlobal.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <latch>
#include <thread>

namespace {

using Mutex = quarn::async::internal::ExclusiveMutex<std::recursive_timed_mutex>;
using namespace std::chrono_literals;

std::uint32_t tid() { return static_cast<std::uint32_t>(gettid()); }

/// Runs `f` on another thread and returns its result.
template <class F>
auto onOtherThread(F f) {
    // The result is default-constructed and then assigned, so f must return a type that allows
    // both.
    decltype(f()) result{};
    // The temporary thread is joined within this statement, so result is complete before it is
    // returned.
    std::jthread([&] { result = f(); }).join();
    return result;
}

TEST(ExclusiveMutexTest, HolderRecordFollowsTheOutermostAcquisition) {
    Mutex m;
    EXPECT_EQ(m.holderCount(), 0);
    EXPECT_EQ(m.holderThreadId(), 0u);
    EXPECT_EQ(m.holderLocation().line(), 0u);

    const auto outer = std::source_location::current();
    m.lock(outer);
    m.lock(std::source_location::current());
    m.lock();
    EXPECT_EQ(m.holderCount(), 3);
    EXPECT_EQ(m.holderThreadId(), tid());
    EXPECT_EQ(m.holderLocation().line(), outer.line());

    m.unlock();
    m.unlock();
    // Two of the three levels are gone; the record has to stay until the last one goes.
    EXPECT_EQ(m.holderThreadId(), tid());
    m.unlock();
    EXPECT_EQ(m.holderCount(), 0);
    EXPECT_EQ(m.holderThreadId(), 0u);
    EXPECT_EQ(m.holderLocation().line(), outer.line());  // kept after release

    // Another thread's outermost acquisition replaces it.
    const auto other = onOtherThread([&] {
        const auto lock = m.lockAt();
        return std::pair(m.holderThreadId(), m.holderLocation().line());
    });
    EXPECT_NE(other.first, 0u);
    EXPECT_NE(other.first, tid());
    EXPECT_NE(other.second, outer.line());
}

TEST(ExclusiveMutexTest, UnlockAllReleasesTheLevelsAndRelockRestoresThem) {
    struct Case {
        int depth;
        bool all;
        std::uint32_t released;
        int depthDuring;
    };
    // With all set, depth 2 releases 2 and leaves 0. Without it one level stays: depth 3 releases
    // 2 and leaves 1, depth 1 releases 0 and leaves 1.
    for (const Case c : {Case{2, true, 2, 0}, Case{3, false, 2, 1}, Case{1, false, 0, 1}}) {
        SCOPED_TRACE(testing::Message() << "depth " << c.depth << " all " << c.all);
        Mutex m;
        for (int i = 0; i < c.depth; ++i) m.lock();
        {
            // The returned object takes the released levels back when it is destroyed, so it needs
            // a name: as a discarded temporary it would relock at once.
            const auto relock = m.unlockAll(c.all);
            EXPECT_EQ(relock.count(), c.released);
            EXPECT_EQ(m.holderCount(), c.depthDuring);
            // Free for others only when every level went.
            EXPECT_EQ(onOtherThread([&] { return m.tryLock().has_value(); }), c.depthDuring == 0);
        }
        EXPECT_EQ(m.holderCount(), c.depth);
        EXPECT_EQ(m.holderThreadId(), tid());
        for (int i = 0; i < c.depth; ++i) m.unlock();
        EXPECT_EQ(m.holderCount(), 0);
    }
}

TEST(ExclusiveMutexTest, TryLockForGivesUpOnAnotherHolderAndNestsForTheCaller) {
    Mutex m;
    // held reports that the other thread has the mutex; done keeps it there until the failing
    // tries are over.
    std::latch held(1), done(1);
    std::jthread holder([&] {
        const auto lock = m.lockAt();
        held.count_down();
        done.wait();
    });
    held.wait();
    EXPECT_FALSE(m.tryLockFor(quarn::time::Duration(0s)).has_value());
    EXPECT_FALSE(m.tryLockFor(quarn::time::Duration(-1s)).has_value());
    EXPECT_FALSE(m.tryLockFor(quarn::time::Duration(5ms)).has_value());
    EXPECT_NE(m.holderThreadId(), tid());
    done.count_down();
    holder.join();

    const auto outer = m.lockAt();
    const auto loc = std::source_location::current();
    // A zero wait is enough here: this thread already holds the mutex, so the try only adds a
    // level.
    auto inner = m.tryLockFor(quarn::time::Duration(0s), loc);
    ASSERT_TRUE(inner.has_value());
    EXPECT_TRUE(inner->owns_lock());
    EXPECT_EQ(m.holderCount(), 2);
    EXPECT_NE(m.holderLocation().line(), loc.line());  // not the outermost level

    // The largest duration does not overflow into an immediate failure.
    auto longest = m.tryLockFor(quarn::time::Duration::fromNanoseconds(INT64_MAX));
    ASSERT_TRUE(longest.has_value());
    EXPECT_EQ(m.holderCount(), 3);
}

// A timed wait that ends with the lock taken (here once its holder lets go after
// 50 ms) holds it like any other acquisition; under ThreadSanitizer this also
// shows that the sanitizer saw the lock taken, else it reports the unlock.
TEST(ExclusiveMutexTest, TryLockForTakesTheLockWhenItsHolderLetsGo) {
    Mutex m;
    std::latch held(1);
    std::jthread holder([&] {
        const auto lock = m.lockAt();
        held.count_down();
        std::this_thread::sleep_for(50ms);
    });
    held.wait();
    // The limit is far above the holder's 50 ms, so this fails only if the release goes unnoticed.
    auto lock = m.tryLockFor(quarn::time::Duration(30s));
    ASSERT_TRUE(lock.has_value());
    EXPECT_EQ(m.holderThreadId(), tid());
    EXPECT_EQ(m.holderCount(), 1);
    lock.reset();
    EXPECT_EQ(m.holderCount(), 0);
}

TEST(ExclusiveMutexDeathTest, UnlockAllWithoutHoldingTheLockIsFatal) {
    Mutex m;
    // With no level held this is fatal, unlike the case of depth 1 with all unset above, which
    // succeeds with a count of 0.
    EXPECT_DEATH((void)m.unlockAll(true), "The lock is not held by the calling thread");
}

TEST(GlobalLockTest, IsRecursiveAndRecordsTheOutermostCaller) {
    auto& m = quarn::conf::globalMutex();
    // The global mutex belongs to the whole process, so depths are measured from what is found
    // here, and the location is compared only when this test makes the outermost acquisition.
    const int before = m.holderCount();
    const auto outer = std::source_location::current();
    {
        quarn::conf::GlobalLock a = quarn::conf::lockGlobal(outer);
        quarn::conf::GlobalLock b = quarn::conf::lockGlobal();
        EXPECT_TRUE(a.owns_lock() && b.owns_lock());
        EXPECT_EQ(m.holderCount(), before + 2);
        EXPECT_EQ(m.holderThreadId(), tid());
        if (before == 0) {
            EXPECT_EQ(m.holderLocation().line(), outer.line());
            EXPECT_EQ(std::string_view(m.holderLocation().file_name()), outer.file_name());
        }
        // Another thread cannot take it meanwhile.
        EXPECT_FALSE(onOtherThread([&] { return m.tryLock().has_value(); }));
    }
    EXPECT_EQ(m.holderCount(), before);
    EXPECT_TRUE(onOtherThread([&] { return m.tryLock().has_value(); }));
}

} // namespace
