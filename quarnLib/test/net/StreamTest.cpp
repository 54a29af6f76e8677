// net::Stream over plain TCP against a listener of the test's own on 127.0.0.1:
// connect, reads and writes with their edges, the role, moves and close, time
// limits and stop requests.
#include "quarnLib/async/Thread.h"
#include "quarnLib/io/Fd.h"
#include "quarnLib/net/Stream.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/Loopback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using quarn::Error;
using quarn::ErrorOr;
using quarn::io::Fd;
using quarn::net::Socket;
using quarn::net::Stream;
using quarn::net::Timeouts;
using quarn::test::HasError;
using quarn::test::IsOk;
using quarn::test::Listener;
using quarn::test::StreamPair;
using quarn::test::bytes;
using ::testing::StartsWith;
namespace code = quarn::error;

namespace {

using Clock = std::chrono::steady_clock;

TEST(Stream, ConnectMakesAPlainClientStream) {
    StreamPair pair;
    EXPECT_TRUE(pair.stream.client());
    EXPECT_FALSE(pair.stream.server());
    EXPECT_FALSE(pair.stream.tls());
    // Empty because there is no TLS session at all, which is different from any of the
    // SSLSessionState values.
    EXPECT_EQ(pair.stream.sessionState(), std::nullopt);
    EXPECT_EQ(pair.stream.remoteAddress(), "127.0.0.1:" + std::to_string(pair.listener.port));

    Listener closed; // a port whose listener is gone refuses
    // The number is taken while the listener still holds it. Once the descriptor is closed nothing
    // listens there, so loopback answers with a refusal and the 2 s limit is not used up.
    const auto port = closed.port;
    closed.fd.close();
    EXPECT_THAT(Stream::connect("127.0.0.1", port, {2s, 2s, 2s}), HasError(std::errc::connection_refused));
    EXPECT_THAT(Stream::connect("", 80, {}), HasError(code::Code::InvalidParam, "Empty address used with connect"));

    // The maker gives the role of a stream from an accepted socket.
    Stream accepted(Socket(Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), {}), false);
    // This socket was never connected to anything, so the role can only come from the
    // constructor's last argument: false makes a server stream.
    EXPECT_TRUE(accepted.server());
}

TEST(Stream, CarriesBytesBothWays) {
    StreamPair pair;
    EXPECT_THAT(pair.stream.write(bytes(std::string("raw bytes|"))), IsOk());
    EXPECT_THAT(pair.stream.write(quarn::string::Str("a text|")), IsOk());
    EXPECT_THAT(pair.stream.write(std::string_view("a view|")), IsOk());
    EXPECT_THAT(pair.stream.write(42), IsOk()); // any value goes as its text form
    // TCP keeps no boundaries between writes, so the four arrive as one run of 10 + 7 + 7 + 2 = 26
    // bytes. The bars are part of the test's texts, and 42 goes as two characters, not as the
    // bytes of an int.
    const std::string expected = "raw bytes|a text|a view|42";
    EXPECT_EQ(pair.peerReads(expected.size()), expected);

    // A read returns the filled front of the buffer.
    ASSERT_EQ(::send(pair.peer.get(), "pong", 4, MSG_NOSIGNAL), 4);
    std::string in(64, '\0');
    auto got = pair.stream.read(bytes(in));
    ASSERT_THAT(got, IsOk());
    // The view points into the caller's own buffer, so `in` must outlive `got`. Its size is the 4
    // bytes received, not the 64 offered.
    EXPECT_EQ(got->data(), reinterpret_cast<unsigned char*>(in.data()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->data()), got->size()), "pong");

    // A full read gathers pieces that arrive apart.
    std::thread sender([&] {
        for (const char* piece : {"abc", "defg", "hij"}) {
            std::this_thread::sleep_for(30ms);
            (void)::send(pair.peer.get(), piece, std::strlen(piece), MSG_NOSIGNAL);
        }
    });
    std::string full(10, '\0');
    // The buffer holds exactly 3 + 4 + 3 = 10 bytes; a plain read could return after "abc". This
    // is an EXPECT so that a failure still reaches the join: leaving the test with a joinable
    // std::thread would terminate the process.
    EXPECT_THAT(pair.stream.readFull(bytes(full)), IsOk());
    sender.join();
    EXPECT_EQ(full, "abcdefghij");

    // A large block goes whole while the peer reads it.
    const std::string block(4 << 20, 'b');
    std::string received;
    // The peer has to read at the same time, or a block of 4 MiB could fill the socket buffers and
    // stall the write. `received` needs no lock because it is looked at only after the join.
    std::thread reader([&] { received = pair.peerReads(block.size()); });
    EXPECT_THAT(pair.stream.write(bytes(block)), IsOk());
    reader.join();
    EXPECT_TRUE(received == block);
}

TEST(Stream, EdgesOfReadsAndWrites) {
    StreamPair pair;
    std::string empty;
    // An empty buffer is a success here, while Socket::read reports NetRead for one. Empty writes
    // differ the other way round: Socket::write accepts them and a stream refuses them.
    auto none = pair.stream.read(bytes(empty));
    ASSERT_THAT(none, IsOk());
    EXPECT_EQ(none->size(), 0u);
    EXPECT_THAT(pair.stream.readFull(bytes(empty)), IsOk());
    EXPECT_THAT(pair.stream.write(bytes(std::string())), HasError(code::Code::InvalidParam, "Write of 0"));
    EXPECT_THAT(pair.stream.write(quarn::string::Str()), HasError(code::Code::InvalidParam, "Write of 0"));

    pair.peer.close();
    std::string in(8, '\0');
    EXPECT_THAT(pair.stream.read(bytes(in)), HasError(code::Code::EndOfFile, "Peer closed on read"));
    // The end of the stream is not used up by the read before it; each later read meets it again.
    EXPECT_THAT(pair.stream.readFull(bytes(in)), HasError(code::Code::EndOfFile, "Peer closed on read"));

    pair.stream.close(true);
    // So server() alone does not show that a stream was accepted, or that it is still open.
    EXPECT_TRUE(pair.stream.server()); // a closed stream is no client any more
    EXPECT_THAT(pair.stream.read(bytes(in)),
                HasError(code::Code::NotConnected, "Attempt to read on un-connected socket"));
    EXPECT_THAT(pair.stream.readFull(bytes(in)),
                HasError(code::Code::NotConnected, "Attempt to read on un-connected socket"));
    EXPECT_THAT(pair.stream.write(bytes(std::string("x"))),
                HasError(code::Code::NotConnected, "Attempt to write on un-connected socket"));
    pair.stream.close(false); // closing again does nothing

    Stream nothing;
    EXPECT_THAT(nothing.read(bytes(in)), HasError(code::Code::NotConnected));
}

TEST(Stream, AMoveTakesTheSocketAlong) {
    StreamPair pair;
    Stream moved(std::move(pair.stream));
    EXPECT_TRUE(moved.client());
    std::string in(8, '\0');
    EXPECT_THAT(pair.stream.read(bytes(in)), HasError(code::Code::NotConnected));
    pair.stream.close(true); // the source has nothing to close

    // Closing the moved-from stream above must not have touched the connection, which now belongs
    // to `moved`.
    EXPECT_THAT(moved.write(bytes(std::string("still"))), IsOk());
    EXPECT_EQ(pair.peerReads(5), "still");

    // Assigning over a stream closes the one it held.
    StreamPair other;
    moved = std::move(other.stream);
    // The peer has already taken "still", so only the end of the connection is left to read.
    EXPECT_EQ(pair.peerReads(1), ""); // the first connection ended
    EXPECT_THAT(moved.write(bytes(std::string("other"))), IsOk());
    EXPECT_EQ(other.peerReads(5), "other");
}

TEST(Stream, ASilentPeerTimesOutAndAZeroTimeoutDoesNotWaitForever) {
    {
        StreamPair pair({5s, 1s, 5s});
        std::string in(8, '\0');
        const auto start = Clock::now();
        EXPECT_THAT(pair.stream.read(bytes(in)),
                    HasError(code::Code::NetTimeout, StartsWith("Timed out waiting for Readable")));
        // A socket read waits at least 2 s even when its limit is 1 s, so the bound is 3 s; one
        // close to the limit itself would fail.
        EXPECT_LT(Clock::now() - start, 1s + 2s);
    }
    {
        StreamPair pair({5s, 0s, 5s});
        std::string in(8, '\0');
        const auto start = Clock::now();
        // With a read limit of zero no wait takes place, hence NetRead rather than NetTimeout.
        EXPECT_THAT(pair.stream.read(bytes(in)), HasError(code::Code::NetRead));
        EXPECT_LT(Clock::now() - start, 1s);
    }
}

TEST(Stream, AStopRequestEndsALongRead) {
    StreamPair pair({5s, 60s, 5s});
    // Atomic because the test polls it while the thread runs. `result` and `took` are plain, so
    // they may be read only after stop(true) has ended the thread.
    std::atomic<bool> reading{false};
    ErrorOr<quarn::memory::View<unsigned char>> result = Error();
    Clock::duration took{};
    auto thread = quarn::async::startThread(
        "StreamReader",
        [&] {
            std::string in(16, '\0');
            reading = true;
            const auto start = Clock::now();
            // The read is given no stop token; it notices the request made to the thread it runs
            // on.
            result = pair.stream.read(bytes(in));
            took = Clock::now() - start;
        },
        std::stop_source());
    ASSERT_THAT(thread, IsOk());
    while (!reading) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(300ms);
    EXPECT_THAT((*thread)->stop(true), IsOk());
    // `took` includes the 300 ms pause before the stop, and stays far below the 60 s read limit.
    EXPECT_LT(took, 2s);
    EXPECT_THAT(result, HasError(code::Code::Cancelled, "Stop requested"));
}

TEST(Stream, SessionStateNames) {
    using State = Stream::SSLSessionState;
    EXPECT_EQ(quarn::toString(State::Fatal), "Fatal");
    EXPECT_EQ(quarn::toString(State::PeerClosed), "PeerClosed");
    EXPECT_EQ(quarn::toString(State::PeerClosedTCP), "PeerClosedTCP");
    EXPECT_EQ(quarn::toString(State::Other), "Other");
    EXPECT_EQ(quarn::string::enumName(static_cast<State>(4)), "");
}

TEST(Stream, ATLSCallWithoutASessionIsRefused) {
    StreamPair pair;
    // This stream is a client, so the role fits and the missing session comes back as an ordinary
    // error.
    EXPECT_THAT(pair.stream.clientShutdownTLS(true), HasError(code::Code::NetTLSClose, "No TLS session to shutdown"));
    std::string in(8, '\0');
    // The TLS calls do not fall back to plain TCP, although the connection is open.
    EXPECT_THAT(pair.stream.readTLS(bytes(in)), HasError(code::Code::NetTLS));
    EXPECT_THAT(pair.stream.writeTLS(bytes(std::string("x"))), HasError(code::Code::NetTLS));
}

} // namespace

namespace {

TEST(StreamDeathTest, AHandshakeOrShutdownOfTheWrongRoleIsFatal) {
    // In this style the child runs the test again from its start, so it builds a StreamPair of its
    // own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    StreamPair pair;
    // Neither stream here has a TLS session, yet the process ends instead of returning
    // NetTLSClose: the role is checked first.
    EXPECT_DEATH((void)pair.stream.serverShutdownTLS(true), "Failed to evaluate: server\\(\\)");
    Stream accepted(Socket(Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), {}), false);
    EXPECT_DEATH((void)accepted.clientShutdownTLS(true), "Failed to evaluate: client\\(\\)");
}

} // namespace
