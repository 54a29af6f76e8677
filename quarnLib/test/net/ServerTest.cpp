// net::Server on 127.0.0.1: clients served in turn on the server's named thread,
// streams closed or kept by the handler, a port in use, a handler that throws,
// an accept that fails for want of descriptors, and a stop that returns
// promptly and leaves nothing listening.
#include "quarnLib/async/Thread.h"
#include "quarnLib/async/currentThread.h"
#include "quarnLib/io/Fd.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/net/Server.h"
#include "quarnLib/net/Socket.h"
#include "quarnLib/net/Stream.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/Loopback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using quarn::net::Server;
using quarn::net::Socket;
using quarn::net::Stream;
using quarn::net::Timeouts;
using quarn::test::HasError;
using quarn::test::IsOk;
using quarn::test::bytes;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace code = quarn::error;

namespace {

using Clock = std::chrono::steady_clock;

const Timeouts quick{5s, 5s, 5s};

Server::Options loopback(std::uint16_t port = 0) { return {"127.0.0.1", port, quick}; }

/// Connects to the server, sends `request` and returns everything the server
/// sends until it closes the connection.
std::string ask(std::uint16_t port, const std::string& request) {
    auto socket = Socket::connect("127.0.0.1", port, quick);
    if (!socket.hasValue()) return "connect failed: " + std::string(socket.error().what());
    if (!request.empty() && !socket->write(bytes(request)).hasValue()) return "write failed";
    std::string reply;
    std::string in(256, '\0');
    for (;;) {
        const auto n = socket->read(bytes(in));
        if (!n.hasValue()) {
            if (!n.error().is(code::Code::EndOfFile)) reply += "<" + n.error().message() + ">";
            return reply;
        }
        reply.append(in, 0, *n);
    }
}

/// Reads one chunk from the client and answers it with "ack:" and the chunk.
void echoOnce(Stream&& client) {
    std::string in(256, '\0');
    const auto got = client.read(bytes(in));
    if (!got.hasValue()) return;
    const std::string reply = "ack:" + in.substr(0, got->size());
    (void)client.write(bytes(reply));
}

TEST(Server, ServesClientsInTurnOnItsOwnThreadAndClosesWhatTheHandlerLeaves) {
    quarn::test::ScopedCapture capture;
    quarn::log::setTopic(quarn::log::Topic::NetServer, true);
    std::mutex m;
    std::vector<std::string> threadNames;
    Server server("Echo-srv", loopback());
    ASSERT_THAT(server.init(
                    [&](Stream&& client) {
                        {
                            const std::lock_guard g(m);
                            threadNames.push_back(quarn::async::currentThreadName());
                        }
                        EXPECT_TRUE(client.server());
                        EXPECT_EQ(client.remoteAddress(), "127.0.0.1");
                        echoOnce(std::move(client));
                    },
                    16),
                IsOk());
    const std::uint16_t port = server.localPort();
    ASSERT_NE(port, 0);
    // The handler does not close the stream: the server does when it returns.
    EXPECT_EQ(ask(port, "one"), "ack:one");
    EXPECT_EQ(ask(port, "two"), "ack:two");
    server.deinit();
    {
        const std::lock_guard g(m);
        EXPECT_EQ(threadNames, (std::vector<std::string>{"Echo-srv", "Echo-srv"}));
    }
    std::vector<std::string> messages;
    for (const auto& record : capture.records()) messages.push_back(record.message);
    EXPECT_THAT(messages, Contains("Listening on 127.0.0.1 " + std::to_string(port)));
    EXPECT_THAT(messages, Contains("Listening for new connections"));
    EXPECT_THAT(messages, Contains(AllOf(StartsWith("Client Socket: 127.0.0.1"), HasSubstr("connected"))));
}

TEST(Server, AHandlerThatKeepsTheStreamKeepsTheConnectionOpen) {
    std::mutex m;
    std::vector<Stream> kept;
    Server server("Keeper", loopback());
    ASSERT_THAT(server.init(
                    [&](Stream&& client) {
                        const std::lock_guard g(m);
                        kept.push_back(std::move(client));
                    },
                    16),
                IsOk());
    auto socket = Socket::connect("127.0.0.1", server.localPort(), quick);
    ASSERT_THAT(socket, IsOk());
    for (int i = 0; i < 500; ++i) {
        {
            const std::lock_guard g(m);
            if (!kept.empty()) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    server.deinit();
    const std::lock_guard g(m);
    ASSERT_EQ(kept.size(), 1u);
    // The connection still carries bytes after the handler returned.
    ASSERT_THAT(kept.front().write(bytes(std::string("still here"))), IsOk());
    std::string in(32, '\0');
    const auto n = socket->read(bytes(in));
    ASSERT_THAT(n, IsOk());
    EXPECT_EQ(in.substr(0, *n), "still here");
}

TEST(Server, APortInUseFailsToListenAndLeavesNothingBehind) {
    const auto& running = *quarn::async::internal::runningThreadCount();
    const auto before = running.load();
    Server first("First", loopback());
    ASSERT_THAT(first.init(echoOnce, 16), IsOk());
    const std::uint16_t port = first.localPort();
    for (int i = 0; i < 200 && running.load() == before; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(running.load(), before + 1);

    auto handlerState = std::make_shared<int>(0);
    Server second("Second", loopback(port));
    EXPECT_THAT(second.init([handlerState](Stream&&) {}, 16),
                HasError(std::errc::address_in_use, "Failed to listen 127.0.0.1 " + std::to_string(port)));
    EXPECT_EQ(handlerState.use_count(), 1); // the handler was dropped
    std::this_thread::sleep_for(50ms); // a thread started by mistake would have begun by now
    EXPECT_EQ(running.load(), before + 1);
    EXPECT_EQ(second.localPort(), 0);
    second.deinit();

    // The first server is untouched by it.
    EXPECT_EQ(ask(port, "still"), "ack:still");
}

TEST(Server, AHandlerThatThrowsIsLoggedAndTheNextClientIsServed) {
    quarn::test::ScopedCapture capture;
    quarn::log::setLevel(quarn::log::Level::Warn);
    std::atomic<int> calls{0};
    Server server("Thrower", loopback());
    ASSERT_THAT(server.init(
                    [&](Stream&& client) {
                        if (calls++ == 0) throw std::runtime_error("handler gave up");
                        echoOnce(std::move(client));
                    },
                    16),
                IsOk());
    EXPECT_EQ(ask(server.localPort(), ""), ""); // closed without a reply
    EXPECT_EQ(ask(server.localPort(), "second"), "ack:second");
    server.deinit();
    std::vector<std::string> warnings;
    for (const auto& record : capture.records())
        if (record.level == quarn::log::Level::Warn) warnings.push_back(record.message);
    EXPECT_THAT(warnings, Contains(AllOf(StartsWith("Accept handler threw"), HasSubstr("handler gave up"))));
}

// A client that comes while the process has no descriptor left for it: the
// failed accept is recorded as such, and the loop accepts the client once
// descriptors are free again.
TEST(Server, AnAcceptThatFailsForWantOfDescriptorsIsRecordedAndTheClientServedLater) {
#if defined(__SANITIZE_ADDRESS__)
    // The undefined behaviour sanitizer that comes with it opens a pipe to
    // check each object it cannot place, and takes the record of the failed
    // accept, written while no descriptor is left, for a bad object.
    GTEST_SKIP() << "left to the plain and the thread sanitizer's runs: this sanitizer needs descriptors of its own";
#endif
    quarn::test::ScopedCapture capture;
    quarn::log::setTopic(quarn::log::Topic::NetServer, true);
    Server server("Full-srv", loopback());
    ASSERT_THAT(server.init(echoOnce, 16), IsOk());
    const quarn::io::Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(client.valid());

    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit saved = limit;
    // A low limit, so that filling the descriptors up to it is quick.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(client.get()) + 64);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<quarn::io::Fd> filler;
    for (;;) {
        quarn::io::Fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) break;
        filler.push_back(std::move(fd));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.localPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    std::optional<quarn::test::Record> failed;
    if (connected) failed = capture.waitForPrefix("Failed to accept", 20s);
    filler.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(connected);
    ASSERT_TRUE(failed.has_value()) << "no record of the failed accept";
    EXPECT_EQ(failed->topic, std::optional(quarn::log::Topic::NetServer));

    ASSERT_EQ(::send(client.get(), "late", 4, MSG_NOSIGNAL), 4);
    std::string reply;
    char in[64];
    for (ssize_t n = 0; (n = ::recv(client.get(), in, sizeof in, 0)) > 0;) reply.append(in, static_cast<std::size_t>(n));
    EXPECT_EQ(reply, "ack:late");
    server.deinit();
}

TEST(Server, AnEmptyHandlerIsAThrowingOne) {
    quarn::test::ScopedCapture capture;
    quarn::log::setLevel(quarn::log::Level::Warn);
    Server server("Empty", loopback());
    ASSERT_THAT(server.init(nullptr, 16), IsOk());
    EXPECT_EQ(ask(server.localPort(), ""), "");
    EXPECT_EQ(ask(server.localPort(), ""), ""); // still accepting
    server.deinit();
    std::vector<std::string> warnings;
    for (const auto& record : capture.records())
        if (record.level == quarn::log::Level::Warn) warnings.push_back(record.message);
    EXPECT_THAT(warnings, Contains(StartsWith("Accept handler threw")));
}

TEST(Server, DeinitReturnsPromptlyAndStopsListening) {
    auto server = std::make_unique<Server>("Stopper", loopback());
    ASSERT_THAT(server->init(echoOnce, 16), IsOk());
    const std::uint16_t port = server->localPort();
    std::this_thread::sleep_for(250ms); // idle: the thread waits for a client
    const auto start = Clock::now();
    server->deinit();
    EXPECT_LT(Clock::now() - start, 1s); // generous; the benchmark has the figure
    EXPECT_EQ(server->localPort(), 0);
    EXPECT_THAT(Socket::connect("127.0.0.1", port, quick), HasError(std::errc::connection_refused));
    server->deinit(); // twice is harmless
    server.reset();   // and so is the destructor after it

    // A server that was never started ends quietly.
    Server never("Never", loopback());
    never.deinit();
}

TEST(Server, TheGlobalStopEndsTheThreadAndDeinitOnlyJoins) {
    // The global stop cannot be taken back in this process; a child runs it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const auto& running = *quarn::async::internal::runningThreadCount();
            const auto before = running.load();
            Server server("Global", loopback());
            if (server.init(echoOnce, 16).failed()) std::_Exit(3);
            for (int i = 0; i < 200 && running.load() == before; ++i) std::this_thread::sleep_for(10ms);
            quarn::async::globalStopSource().request_stop();
            for (int i = 0; i < 200 && running.load() > before; ++i) std::this_thread::sleep_for(10ms);
            if (running.load() != before) std::_Exit(4);
            const auto start = Clock::now();
            server.deinit();
            std::_Exit(Clock::now() - start < 500ms ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
