// net::Socket against listeners of the test's own on 127.0.0.1: connect and its
// failures, waits that end on stop and on time, reads and writes at their edges,
// descriptors above 1023 and descriptors that a child must not inherit.
#include "quarnLib/async/Thread.h"
#include "quarnLib/io/Fd.h"
#include "quarnLib/net/Socket.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/Loopback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace std::chrono_literals;
using quarn::Error;
using quarn::ErrorOr;
using quarn::io::Fd;
using quarn::net::Socket;
using quarn::net::Timeouts;
using quarn::net::WantedState;
using quarn::test::HasError;
using quarn::test::IsOk;
using quarn::test::Listener;
using quarn::test::SocketPair;
using quarn::test::bytes;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace code = quarn::error;

namespace {

using Clock = std::chrono::steady_clock;

TEST(SocketConnect, RefusesBadArgumentsAtOnce) {
    EXPECT_THAT(Socket::connect("", 80, {}), HasError(code::Code::InvalidParam, "Empty address used with connect"));
    EXPECT_THAT(Socket::connect("127.0.0.1", 0, {}),
                HasError(code::Code::InvalidParam, "Invalid port used with connect to address 127.0.0.1"));
}

TEST(SocketConnect, AClosedPortIsRefused) {
    std::uint16_t port;
    {
        const Listener bound(false); // bound but not listening: nothing accepts there
        port = bound.port;
        const auto refused = Socket::connect("127.0.0.1", port, {5s, 5s, 5s});
        // Loopback refuses at once or, once writeable, through SO_ERROR.
        EXPECT_THAT(refused,
                    HasError(std::errc::connection_refused,
                             AnyOf("Failed to connect to 127.0.0.1 " + std::to_string(port),
                                   "Non zero value SO_ERROR " + std::to_string(ECONNREFUSED))));
    }
}

TEST(SocketConnect, AFullBacklogTimesOut) {
    // A listener that never accepts: once its queue is full, connects stay in
    // progress until their timeout.
    Listener listener(false);
    ASSERT_EQ(::listen(listener.fd.get(), 0), 0);
    std::vector<Socket> queued;
    ErrorOr<Socket> last = Error();
    for (int i = 0; i < 16; ++i) {
        last = Socket::connect("127.0.0.1", listener.port, {300ms, 1s, 1s});
        if (!last.hasValue()) break;
        queued.push_back(std::move(*last));
    }
    EXPECT_THAT(last, HasError(code::Code::NetTimeout, StartsWith("Timed out waiting for Writeable waited")));
    EXPECT_THAT(Socket::connect("127.0.0.1", listener.port, {0s, 1s, 1s}),
                HasError(code::Code::NetTimeout, "Timed out connecting to 127.0.0.1 " + std::to_string(listener.port)));
}

TEST(SocketConnect, AnUnknownNameFails) {
    EXPECT_FALSE(Socket::connect("no-such-host.invalid", 80, {1s, 1s, 1s}).hasValue());
}

TEST(Socket, CarriesBytesBothWaysAndNamesThePeer) {
    SocketPair pair;
    ASSERT_TRUE(pair.socket.valid());
    EXPECT_EQ(pair.socket.remoteAddress(), "127.0.0.1:" + std::to_string(pair.listener.port));
    EXPECT_EQ(quarn::toString(pair.socket), "Socket: 127.0.0.1:" + std::to_string(pair.listener.port));
    const ErrorOr<Socket> failed = Socket::connect("", 1, {});
    EXPECT_THAT(quarn::toString(failed), HasSubstr("Empty address used with connect"));

    const std::string hello = "hello over loopback";
    EXPECT_THAT(pair.socket.write(bytes(hello)), IsOk());
    std::string got(hello.size(), '\0');
    EXPECT_EQ(::recv(pair.peer.get(), got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(hello.size()));
    EXPECT_EQ(got, hello);

    // The reply arrives after the read has started waiting.
    std::thread reply([&] {
        std::this_thread::sleep_for(100ms);
        (void)::send(pair.peer.get(), "pong", 4, MSG_NOSIGNAL);
    });
    std::string in(16, '\0');
    const auto n = pair.socket.read(bytes(in));
    reply.join();
    ASSERT_THAT(n, IsOk());
    EXPECT_EQ(in.substr(0, *n), "pong");

    EXPECT_EQ(Socket(Fd(), {}, "10.1.2.3").remoteAddress(), "10.1.2.3"); // an accepted socket's peer host
    EXPECT_EQ(Socket().remoteAddress(), "0.0.0.0");
}

TEST(Socket, ReadEdges) {
    SocketPair zero({5s, 0s, 5s});
    ASSERT_EQ(::send(zero.peer.get(), "x", 1, MSG_NOSIGNAL), 1);
    std::string in(16, '\0');
    // A read timeout of zero receives nothing, even with data waiting.
    EXPECT_THAT(zero.socket.read(bytes(in)), HasError(code::Code::NetRead, "Failed to read 16"));

    SocketPair pair;
    std::string empty;
    EXPECT_THAT(pair.socket.read(bytes(empty)), HasError(code::Code::NetRead, "Failed to read 0"));
    pair.peer.close();
    EXPECT_THAT(pair.socket.read(bytes(in)), HasError(code::Code::EndOfFile, "Peer closed on read"));
}

TEST(Socket, AReadWaitsAtLeastTwoSeconds) {
    SocketPair pair({5s, 1s, 5s});
    std::string in(8, '\0');
    const auto start = Clock::now();
    EXPECT_THAT(pair.socket.read(bytes(in)),
                HasError(code::Code::NetTimeout, StartsWith("Timed out waiting for Readable waited")));
    EXPECT_GE(Clock::now() - start, 2s);
}

TEST(Socket, WriteEdges) {
    SocketPair pair({5s, 5s, 0s});
    EXPECT_THAT(pair.socket.write(bytes(std::string())), IsOk());

    // With a write timeout of zero one send is made: a peer that reads nothing
    // takes only part of a large block.
    const std::string block(8 << 20, 'x');
    const auto written = pair.socket.write(bytes(block));
    ASSERT_THAT(written, HasError(code::Code::NetWrite, StartsWith("Failed to write ")));
    unsigned long long remaining = 0;
    unsigned long long wrote = 0;
    ASSERT_EQ(std::sscanf(written.error().message().c_str(), "Failed to write %llu wrote %llu", &remaining, &wrote), 2)
        << written.error().message();
    EXPECT_GT(wrote, 0u);
    EXPECT_EQ(remaining + wrote, block.size());
}

TEST(Socket, WaitsEndOnTime) {
    SocketPair pair;
    EXPECT_THAT(Socket::waitHandle(pair.socket.handle(), 0s, WantedState::Readable),
                HasError(code::Code::NetTimeout, StartsWith("Timed out waiting for Readable waited")));
    const auto start = Clock::now();
    EXPECT_THAT(pair.socket.wait(300ms, WantedState::Readable),
                HasError(code::Code::NetTimeout, StartsWith("Timed out waiting for Readable waited")));
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_THAT(pair.socket.wait(300ms, WantedState::Writeable), IsOk());
    EXPECT_EQ(quarn::string::enumName(static_cast<WantedState>(7)), "");
    EXPECT_EQ(quarn::toString(WantedState::Writeable), "Writeable");
    EXPECT_EQ(quarn::net::toWantedState(1), WantedState::Writeable);
    EXPECT_EQ(quarn::net::toWantedState(0), WantedState::Readable);
    EXPECT_EQ(quarn::net::toWantedState(2), std::nullopt);
    EXPECT_EQ(quarn::net::toWantedState(-1), std::nullopt);
}

TEST(Socket, ReadableNowTellsWithoutWaiting) {
    SocketPair pair;
    EXPECT_THAT(pair.socket.readableNow(), ::testing::Optional(false));
    ASSERT_EQ(::send(pair.peer.get(), "x", 1, MSG_NOSIGNAL), 1);
    ASSERT_THAT(pair.socket.wait(5s, WantedState::Readable), IsOk());
    EXPECT_THAT(pair.socket.readableNow(), ::testing::Optional(true));
    std::string in(1, '\0');
    ASSERT_THAT(pair.socket.read(bytes(in)), IsOk());
    EXPECT_THAT(pair.socket.readableNow(), ::testing::Optional(false));
    // The peer's close reads as readable: the next read sees it.
    pair.peer.close();
    ASSERT_THAT(pair.socket.wait(5s, WantedState::Readable), IsOk());
    EXPECT_THAT(pair.socket.readableNow(), ::testing::Optional(true));
}

TEST(Socket, AStopRequestEndsALongRead) {
    SocketPair pair({5s, 60s, 5s});
    ASSERT_TRUE(pair.socket.valid());
    std::atomic<bool> reading{false};
    ErrorOr<std::uint64_t> result = Error();
    Clock::duration took{};
    auto thread = quarn::async::startThread(
        "Reader",
        [&] {
            std::string in(16, '\0');
            reading = true;
            const auto start = Clock::now();
            result = pair.socket.read(bytes(in));
            took = Clock::now() - start;
        },
        std::stop_source());
    ASSERT_THAT(thread, IsOk());
    while (!reading) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(300ms); // well inside the read's wait
    const auto stopAt = Clock::now();
    EXPECT_THAT((*thread)->stop(true), IsOk());
    // The stop wakes the wait itself: it does not wait for the end of a 2 s slice.
    EXPECT_LT(Clock::now() - stopAt, 1s);
    EXPECT_LT(took, 2s);
    EXPECT_THAT(result, HasError(code::Code::Cancelled, "Stop requested"));
}

TEST(Socket, WritingToAClosedPeerFailsWithoutEndingTheProcess) {
    // SIGPIPE at its default would end the process if a send raised it.
    struct sigaction old{};
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &old), 0);

    SocketPair pair;
    pair.peer.close();
    const std::string chunk(64 * 1024, 'x');
    ErrorOr<std::uint64_t> written = std::uint64_t{0};
    for (int i = 0; i < 100 && written.hasValue(); ++i) {
        written = pair.socket.write(bytes(chunk));
        std::this_thread::sleep_for(5ms);
    }
    ::sigaction(SIGPIPE, &old, nullptr);
    EXPECT_THAT(written, AnyOf(HasError(std::errc::broken_pipe, "Failed to write"),
                               HasError(std::errc::connection_reset, "Failed to write")));
}

TEST(Socket, WorksWithDescriptorsAbove1023) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit saved = limit;
    if (limit.rlim_cur < 1300) {
        if (limit.rlim_max < 1300) GTEST_SKIP() << "the hard limit on descriptors is below 1300";
        limit.rlim_cur = 1300;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    {
        std::vector<Fd> filler;
        for (int i = 0; i < 1100; ++i) {
            filler.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(filler.back().valid());
        }
        SocketPair pair;
        ASSERT_GT(pair.socket.handle(), 1023);
        std::thread reply([&] {
            std::this_thread::sleep_for(100ms);
            (void)::send(pair.peer.get(), "late", 4, MSG_NOSIGNAL);
        });
        std::string in(8, '\0');
        const auto n = pair.socket.read(bytes(in));
        reply.join();
        ASSERT_THAT(n, IsOk());
        EXPECT_EQ(in.substr(0, *n), "late");
        EXPECT_THAT(pair.socket.wait(200ms, WantedState::Readable), HasError(code::Code::NetTimeout));
        EXPECT_THAT(pair.socket.write(bytes(std::string("back"))), IsOk());
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

/// The child's descriptors, each with what it links to.
std::map<std::string, std::string> childDescriptors(pid_t pid) {
    // Wait until the child runs its own program, so that the list is the one exec left.
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (int i = 0; i < 500 && std::filesystem::read_symlink(proc / "exe", ec).filename() != "sleep"; ++i)
        std::this_thread::sleep_for(2ms);
    std::map<std::string, std::string> fds;
    for (const auto& entry : std::filesystem::directory_iterator(proc / "fd", ec))
        fds[entry.path().filename().string()] = std::filesystem::read_symlink(entry.path(), ec).string();
    return fds;
}

/// The descriptors of this process that a child inherits: 0 to 2 and whatever
/// the process itself was started with that is not close-on-exec.
std::set<std::string> inheritable() {
    std::set<std::string> fds;
    std::vector<int> numbers;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        numbers.push_back(std::stoi(entry.path().filename().string()));
    for (int fd : numbers) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.insert(std::to_string(fd));
    }
    return fds;
}

TEST(Socket, AChildStartedAfterAConnectionInheritsNoSocket) {
    const auto before = inheritable();
    SocketPair pair;
    ASSERT_TRUE(pair.socket.valid());
    pid_t pid = 0;
    const char* argv[] = {"sleep", "5", nullptr};
    ASSERT_EQ(::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    const auto fds = childDescriptors(pid);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Only 0 to 2 in a clean process; here also what the test program inherited,
    // and files that the child's own start-up may hold open for a moment.
    for (const auto& [fd, target] : fds)
        EXPECT_TRUE(before.contains(fd) || !target.starts_with("socket:")) << fd << " -> " << target;
    EXPECT_FALSE(fds.contains(std::to_string(pair.socket.handle())));
    EXPECT_FALSE(fds.contains(std::to_string(pair.peer.get())));
}

} // namespace

namespace {

TEST(SocketDeathTest, AWaitForAnUnknownStateIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)Socket::waitHandle(0, 1s, static_cast<WantedState>(2)),
                 "Failed to evaluate: state == WantedState::Readable \\|\\| state == WantedState::Writeable");
}

} // namespace
