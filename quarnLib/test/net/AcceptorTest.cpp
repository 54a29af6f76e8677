// net::Acceptor on 127.0.0.1: accepted sockets and what they carry, a port that
// is taken, the errors before listen and after close, and a stop request that
// ends a wait for a client.
#include "quarnLib/async/Thread.h"
#include "quarnLib/async/currentThread.h"
#include "quarnLib/io/Fd.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/net/Acceptor.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/Loopback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using quarn::Error;
using quarn::ErrorOr;
using quarn::io::Fd;
using quarn::net::Acceptor;
using quarn::net::Socket;
using quarn::net::Timeouts;
using quarn::test::HasError;
using quarn::test::IsOk;
using quarn::test::bytes;
using ::testing::Contains;
using ::testing::StartsWith;
namespace code = quarn::error;

namespace {

using Clock = std::chrono::steady_clock;

TEST(Acceptor, HandsOutConnectedNonBlockingSocketsWithItsTimeouts) {
    quarn::test::ScopedCapture capture;
    // The acceptor's messages belong to this topic, which has to be on for them to reach the
    // capture.
    quarn::log::setTopic(quarn::log::Topic::NetAcceptor, true);
    // Three different values, so that two of them being swapped on the way to the accepted socket
    // would show.
    const Timeouts timeouts{7s, 3s, 4s};
    Acceptor acceptor;
    // Port 0 lets the system choose a free port, so tests do not collide on a fixed number.
    // localPort() then tells which one it is.
    ASSERT_THAT(acceptor.listen("127.0.0.1", 0, 8, timeouts), IsOk());
    const std::uint16_t port = acceptor.localPort();
    ASSERT_NE(port, 0);

    // One thread is enough, because the system completes the connection in the listen queue before
    // accept() is called. The client's timeouts differ from the acceptor's, so the check below
    // shows whose the accepted socket has.
    auto client = Socket::connect("127.0.0.1", port, {5s, 5s, 5s});
    ASSERT_THAT(client, IsOk());
    auto accepted = acceptor.accept();
    ASSERT_THAT(accepted, IsOk());
    EXPECT_EQ(accepted->peerHost(), "127.0.0.1");
    EXPECT_EQ(accepted->remoteAddress(), "127.0.0.1");
    EXPECT_EQ(accepted->timeouts(), timeouts);
    // O_NONBLOCK is a status flag read with F_GETFL, while FD_CLOEXEC belongs to the descriptor
    // and needs F_GETFD. The latter is checked on the listening socket too, so that neither stays
    // open in a program started by exec.
    const int flags = ::fcntl(accepted->handle(), F_GETFL);
    EXPECT_NE(flags & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(accepted->handle(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(acceptor.handle(), F_GETFD) & FD_CLOEXEC, 0);

    const std::string hello = "from the client";
    ASSERT_THAT(client->write(bytes(hello)), IsOk());
    std::string in(64, '\0');
    const auto n = accepted->read(bytes(in));
    ASSERT_THAT(n, IsOk());
    // Just the first *n characters came from the client; the rest of the 64 is still the initial
    // filling.
    EXPECT_EQ(in.substr(0, *n), hello);

    std::vector<std::string> messages;
    for (const auto& record : capture.records()) messages.push_back(record.message);
    EXPECT_THAT(messages, Contains("Listening for new connections on 127.0.0.1:" + std::to_string(port)));
    // The client's port is chosen by the system, so just the text before it can be compared.
    EXPECT_THAT(messages, Contains(StartsWith("Accepted client connection 127.0.0.1:")));
}

TEST(Acceptor, APortInUseFailsToListen) {
    Acceptor first;
    ASSERT_THAT(first.listen("127.0.0.1", 0, 8, {}), IsOk());
    const std::uint16_t port = first.localPort();
    Acceptor second;
    EXPECT_THAT(second.listen("127.0.0.1", port, 8, {}),
                HasError(std::errc::address_in_use, "Failed to listen 127.0.0.1 " + std::to_string(port)));
    // It counts as opened all the same.
    EXPECT_THAT(second.accept(), HasError(std::errc::invalid_argument, "Failed to accept"));

    // Listening again gives up the first socket: its port is free afterwards.
    ASSERT_THAT(first.listen("127.0.0.1", 0, 8, {}), IsOk());
    EXPECT_NE(first.localPort(), port);
    // Would fail as before if the first acceptor still held its old socket.
    EXPECT_THAT(second.listen("127.0.0.1", port, 8, {}), IsOk());
}

TEST(Acceptor, AnUnknownHostFailsToListen) {
    Acceptor acceptor;
    // Names under .invalid are reserved never to exist, so the lookup fails on any network.
    EXPECT_THAT(acceptor.listen("no-such-host.invalid", 0, 8, {}),
                HasError(code::Code::NetConnect, StartsWith("Failed to listen no-such-host.invalid")));
}

TEST(Acceptor, AcceptBeforeListenAndAfterClose) {
    Acceptor acceptor;
    // Nothing was opened yet, so the acceptor's own check answers with a library code.
    EXPECT_THAT(acceptor.accept(), HasError(code::Code::InvalidParam, "Acceptor not initialized"));
    EXPECT_EQ(acceptor.localPort(), 0);
    ASSERT_THAT(acceptor.listen("127.0.0.1", 0, 8, {}), IsOk());
    acceptor.close();
    EXPECT_EQ(acceptor.handle(), -1);
    // After close() the handle is -1, and the error is the system's one for a bad descriptor, not
    // the "not initialized" one.
    EXPECT_THAT(acceptor.accept(), HasError(std::errc::bad_file_descriptor, "Failed to accept"));
    acceptor.close(); // twice is harmless
}

TEST(Acceptor, AStopRequestEndsTheWaitForAClient) {
    Acceptor acceptor;
    ASSERT_THAT(acceptor.listen("127.0.0.1", 0, 8, {}), IsOk());
    std::atomic<bool> waiting{false};
    // Starts as a plain error to be overwritten by the thread. It has no lock, so reading it below
    // relies on stop(true) returning only once the thread is done.
    ErrorOr<Socket> result = Error();
    auto thread = quarn::async::startThread(
        "Accepting",
        [&] {
            // Set just before the call, so it shows that accept() is about to begin, not that it
            // is already waiting. The sleep in the test covers that gap.
            waiting = true;
            result = acceptor.accept();
        },
        std::stop_source());
    ASSERT_THAT(thread, IsOk());
    while (!waiting) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(250ms); // a few of the wait's own 100 ms checks
    const auto stopAt = Clock::now();
    EXPECT_THAT((*thread)->stop(true), IsOk());
    EXPECT_LT(Clock::now() - stopAt, 2s); // generous: the stop wakes the wait at once
    EXPECT_THAT(result, HasError(code::Code::Cancelled, ""));
}

TEST(Acceptor, ClientsQueuedBeforeTheStopAreNotTakenAfterIt) {
    // A stop is looked at before every attempt, even with a client waiting.
    Acceptor acceptor;
    ASSERT_THAT(acceptor.listen("127.0.0.1", 0, 8, {}), IsOk());
    auto client = Socket::connect("127.0.0.1", acceptor.localPort(), {5s, 5s, 5s});
    ASSERT_THAT(client, IsOk());
    ErrorOr<Socket> result = Error();
    std::stop_source stop;
    // The thread spins until it sees the stop request and only then calls accept(), so the request
    // is certain to come first while the client is already queued.
    auto thread = quarn::async::startThread(
        "Accepting",
        [&] {
            while (!quarn::async::stopRequested()) std::this_thread::sleep_for(1ms);
            result = acceptor.accept();
        },
        stop);
    ASSERT_THAT(thread, IsOk());
    EXPECT_THAT((*thread)->stop(true), IsOk());
    EXPECT_THAT(result, HasError(code::Code::Cancelled, ""));
    // The client is still queued for the next accept.
    EXPECT_THAT(acceptor.accept(), IsOk());
}

} // namespace
