// The listener tests' relay over a slow line: what the far side answers reaches
// the peer at once, also while the line holds the peer's next bytes back.

#include "edgeLib/test/dicom/WireTap.h"

#include "quarnLib/io/Fd.h"
#include "quarnLib/test/support/Loopback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace {

/// A server on 127.0.0.1 that answers each byte of its first connection with
/// the same byte, at once, until the connection ends.
class EchoServer {
public:
    EchoServer() : thread_([this] { serve(); }) {}
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;
    ~EchoServer() {
        stop_ = true;
        thread_.join();
    }

    int port() const { return listener_.port; }

private:
    /// Whether `fd` has something to read before the server is told to stop.
    bool readable(int fd) const {
        pollfd p{fd, POLLIN, 0};
        while (!stop_)
            if (::poll(&p, 1, 100) != 0) return true;
        return false;
    }
    void serve() {
        if (!readable(listener_.fd.get())) return;
        const quarn::io::Fd connection = listener_.accept();
        char byte = 0;
        while (readable(connection.get()) && ::recv(connection.get(), &byte, 1, 0) == 1 &&
               ::send(connection.get(), &byte, 1, MSG_NOSIGNAL) == 1) {
        }
    }

    quarn::test::Listener listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

/// A connection to 127.0.0.1:`port` (not valid when it failed).
quarn::io::Fd connectTo(int port) {
    quarn::io::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd.valid() && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return {};
    return fd;
}

// Over a line of a byte every 100 s the peer's second byte is not due long
// after its first; the echo of the first, which comes at once, must reach the
// peer meanwhile, as a listener's response must reach a modality whose next
// bytes wait on the line.
TEST(WireTapTest, AnAnswerReachesThePeerWhileItsNextBytesWaitOnTheLine) {
    const EchoServer far;
    edge::test::WireTap line(far.port(), 0.01);
    ASSERT_TRUE(line.ok());
    const quarn::io::Fd peer = connectTo(line.port());
    ASSERT_TRUE(peer.valid());
    ASSERT_EQ(::send(peer.get(), "a", 1, MSG_NOSIGNAL), 1);

    pollfd answered{peer.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&answered, 1, 20000), 1) << "no answer, nor the connection ended, within 20 s";
    char got = 0;
    const ssize_t n = ::recv(peer.get(), &got, 1, 0);
    ASSERT_EQ(n, 1) << (n == 0 ? "the relay ended the connection instead" : "the read failed");
    EXPECT_EQ(got, 'a');
}

} // namespace
