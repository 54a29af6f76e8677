#pragma once
// The loopback fixture of the networking tests: a listener on 127.0.0.1 at a free
// port, a connection made by the library's own connect together with the test's
// raw end of it, the server-side stream of an accepted connection (the peer a TLS
// handshake is run with), and the byte views the stream calls take.
//
//     quarn::test::StreamPair pair;                  // pair.stream: Stream::connect's
//     ASSERT_THAT(pair.stream.write(std::string_view("hello")), IsOk());
//     EXPECT_EQ(pair.peerReads(5), "hello");         // pair.peer: the accepted end
//     pair.peerSends("world");
//
//     quarn::test::Listener listener;                // a TLS server of our own
//     Stream server = listener.acceptStream();       // after a client connected
//
// Everything binds to 127.0.0.1 only. Set-up failures are test failures
// (ADD_FAILURE), never exceptions; the objects are then left empty.

#include "quarnLib/io/Fd.h"
#include "quarnLib/memory/View.h"
#include "quarnLib/net/Socket.h"
#include "quarnLib/net/Stream.h"
#include "quarnLib/net/Timeouts.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quarn::test {

/// Timeouts of the loopback connections: generous, nothing waits this long.
inline net::Timeouts loopbackTimeouts() {
    using namespace std::chrono_literals;
    return {5s, 5s, 5s};
}

/// A writable byte view of `s`, for reads.
inline memory::View<unsigned char> bytes(std::string& s) { return {s.data(), s.size()}; }
/// A read-only byte view of `s`, for writes and expectations.
inline memory::View<const unsigned char> bytes(std::string_view s) { return {s.data(), s.size()}; }
/// The bytes of `v` as a text.
inline std::string text(memory::View<const unsigned char> v) {
    return {reinterpret_cast<const char*>(v.data()), static_cast<std::size_t>(v.size())};
}

/// Reads from `stream` until `want` bytes have come or a read fails; what came.
inline std::string readSome(net::Stream& stream, std::size_t want) {
    std::string got;
    std::string buffer(256, '\0');
    while (got.size() < want) {
        auto r = stream.read(bytes(buffer));
        if (!r.hasValue()) break;
        got += text(*r);
    }
    return got;
}

/// A TCP socket bound to 127.0.0.1 on a free port, listening unless told not to
/// (a bound port that refuses nothing yet accepts nothing either).
struct Listener {
    io::Fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    std::uint16_t port = 0;

    explicit Listener(bool listening = true) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            (listening && ::listen(fd.get(), 64) != 0) ||
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0)
            ADD_FAILURE() << "listener: " << std::strerror(errno);
        port = ntohs(a.sin_port);
    }

    /// The next connection's raw end (blocking).
    io::Fd accept() const { return io::Fd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

    /// The next connection as a server-side stream (the end that answers a TLS
    /// handshake), its socket non-blocking as the library's own acceptor makes it.
    net::Stream acceptStream(net::Timeouts timeouts = loopbackTimeouts()) const {
        return net::Stream(
            net::Socket(io::Fd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)), timeouts),
            false);
    }
};

/// What the test's raw end of a connection does: send everything, read exactly.
struct PeerEnd {
    io::Fd peer;

    /// Sends all of `data`; false (and a test failure) when the connection refuses.
    bool peerSends(std::string_view data) const {
        while (!data.empty()) {
            const ssize_t n = ::send(peer.get(), data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                ADD_FAILURE() << "send: " << std::strerror(errno);
                return false;
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    /// Waits for `n` bytes (fewer when the connection ends first).
    std::string peerReads(std::size_t n) const {
        std::string got(n, '\0');
        const ssize_t r = ::recv(peer.get(), got.data(), n, MSG_WAITALL);
        got.resize(r > 0 ? static_cast<std::size_t>(r) : 0);
        return got;
    }

protected:
    /// Connects `end` to `listener` through End::connect (net::Socket or
    /// net::Stream) and takes the accepted end as the peer; its sends leave at
    /// once (no coalescing).
    template <class End>
    void connect(const Listener& listener, End& end, net::Timeouts timeouts) {
        auto connected = End::connect("127.0.0.1", listener.port, timeouts);
        if (!connected.hasValue()) {
            ADD_FAILURE() << connected.error().what();
            return;
        }
        end = std::move(*connected);
        peer = listener.accept();
        EXPECT_TRUE(peer.valid());
        const int on = 1;
        ::setsockopt(peer.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
};

/// A connection made through net::Socket::connect and the test's end of it.
struct SocketPair : PeerEnd {
    Listener listener;
    net::Socket socket;

    explicit SocketPair(net::Timeouts timeouts = loopbackTimeouts()) { connect(listener, socket, timeouts); }
};

/// A client stream made through net::Stream::connect and the test's end of it.
struct StreamPair : PeerEnd {
    Listener listener;
    net::Stream stream;

    explicit StreamPair(net::Timeouts timeouts = loopbackTimeouts()) { connect(listener, stream, timeouts); }

    /// Sends `data` and waits until the stream's socket has taken all of it in,
    /// so that what is sent next arrives in a receive of its own.
    void segment(std::string_view data) const {
        using namespace std::chrono_literals;
        if (!peerSends(data)) return;
        for (int i = 0; i < 20000; ++i) {
            int pending = 0;
            int unread = 0;
            if (::ioctl(peer.get(), SIOCOUTQ, &pending) != 0 ||
                ::ioctl(stream.socket().handle(), FIONREAD, &unread) != 0)
                break;
            if (pending == 0 && unread == 0) return;
            std::this_thread::sleep_for(100us);
        }
        ADD_FAILURE() << "the reader did not take the segment in";
    }

    /// Sends each piece as a segment of its own, on a thread, while the test reads.
    std::thread feed(std::vector<std::string> pieces) const {
        return std::thread([this, pieces = std::move(pieces)] {
            for (const auto& piece : pieces) segment(piece);
        });
    }
};

} // namespace quarn::test
