// async::StopWake: a poll beside it ends on a wake from anywhere or a bound stop.

#include "quarnLib/async/StopWake.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <stop_token>
#include <thread>

namespace quarn::async {
namespace {

using namespace std::chrono_literals;

/// Long enough that a missed wake fails the test instead of hanging it.
constexpr int longWaitMs = 30'000;

/// Whether `wake` is readable within `timeoutMs`.
bool readable(const StopWake& wake, int timeoutMs = 0) {
    pollfd p{wake.fd(), POLLIN, 0};
    int n;
    while ((n = ::poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    return n == 1 && (p.revents & POLLIN) != 0;
}

TEST(StopWakeTest, OpensACloseOnExecNonBlockingDescriptorThatIsNotReadable) {
    const StopWake wake;
    ASSERT_TRUE(wake.valid()) << wake.error().message();
    EXPECT_FALSE(wake.error());
    EXPECT_NE(::fcntl(wake.fd(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(wake.fd(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_FALSE(readable(wake));
}

TEST(StopWakeTest, AWakeBeforeThePollEndsItAndStaysUntilDrained) {
    StopWake wake;
    ASSERT_TRUE(wake.valid());
    errno = EDOM;
    wake.wake();
    EXPECT_EQ(errno, EDOM) << "a signal handler's wake must leave errno alone";
    wake.wake();
    EXPECT_TRUE(readable(wake));
    EXPECT_TRUE(readable(wake)) << "polling does not take the wake back";

    EXPECT_TRUE(wake.drain());
    EXPECT_FALSE(readable(wake)) << "one drain takes back every wake made so far";
    EXPECT_FALSE(wake.drain());

    wake.wake();
    EXPECT_TRUE(readable(wake)) << "a drained StopWake wakes again";
}

TEST(StopWakeTest, AWakeFromAnotherThreadEndsABlockingPoll) {
    StopWake wake;
    ASSERT_TRUE(wake.valid());
    std::jthread waker([&wake] {
        std::this_thread::sleep_for(20ms);
        wake.wake();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(readable(wake, longWaitMs));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(StopWakeTest, ABoundStopWakesAtOnceOrWhenRequested) {
    std::stop_source stopped;
    stopped.request_stop();
    StopWake early;
    ASSERT_TRUE(early.bind(stopped.get_token()));
    EXPECT_TRUE(readable(early)) << "a token stopped already wakes at the binding";

    StopWake never;
    EXPECT_TRUE(never.bind(std::stop_token())) << "a token that cannot stop is accepted";
    EXPECT_FALSE(readable(never));

    // Any of several bound tokens wakes it, from another thread while it polls.
    std::stop_source first;
    std::stop_source second;
    StopWake wake;
    ASSERT_TRUE(wake.bind(first.get_token()));
    ASSERT_TRUE(wake.bind(second.get_token()));
    EXPECT_FALSE(readable(wake));
    std::jthread stopper([&second] {
        std::this_thread::sleep_for(20ms);
        second.request_stop();
    });
    EXPECT_TRUE(readable(wake, longWaitMs));
}

TEST(StopWakeTest, AStopAfterTheStopWakeEndedTouchesNothing) {
    std::stop_source source;
    {
        StopWake wake;
        ASSERT_TRUE(wake.bind(source.get_token()));
    }
    // The callback was removed with the StopWake: a request now must neither
    // write to a closed (or reused) descriptor nor reach freed memory.
    const StopWake other;
    ASSERT_TRUE(other.valid());
    source.request_stop();
    EXPECT_FALSE(readable(other));
}

} // namespace
} // namespace quarn::async
