#pragma once
// A scripted MLLP peer on 127.0.0.1 for the outbound client's tests: it serves
// one connection at a time, cuts frames (0x0B ... 0x1C 0x0D) and answers each
// frame as the test's script says: a reply (sent as it stands, so a test can
// craft any acknowledgement) and whether to close the connection afterwards. It
// counts connections and keeps every message with the connection it came on.
//
//     MllpPeer peer([](const std::string& message, int) {
//         return MllpPeer::Answer{MllpPeer::ack("AA", MllpPeer::msh10(message))};
//     });
//     ... the client sends to 127.0.0.1:peer.port() ...
//     EXPECT_EQ(peer.connections(), 1);
//
// Every wait is bounded; the destructor stops the thread within about 100 ms.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace edge::test {

class MllpPeer {
public:
    struct Answer {
        /// Written as it stands (frame it with frame()); empty: nothing is written.
        std::string reply;
        /// Close the connection after the reply.
        bool close = false;
    };
    /// The answer to one message; `connection` counts the peer's connections from 1.
    using Script = std::function<Answer(const std::string& message, int connection)>;

    struct Received {
        int connection = 0;
        std::string message;
    };

    /// Listens on 127.0.0.1:`port` (0: a free port).
    explicit MllpPeer(Script script, std::uint16_t port = 0) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ADD_FAILURE() << "the MLLP test peer cannot listen on port " << port;
            return;
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    MllpPeer(const MllpPeer&) = delete;
    MllpPeer& operator=(const MllpPeer&) = delete;
    ~MllpPeer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }

    std::uint16_t port() const { return port_; }
    int connections() const { return connections_.load(); }
    std::vector<Received> received() const {
        const std::lock_guard lock(mutex_);
        return received_;
    }

    /// The MLLP frame of `message`.
    static std::string frame(const std::string& message) { return "\x0b" + message + "\x1c\x0d"; }
    /// A framed acknowledgement with MSA-1 `code` and MSA-2 `controlId`.
    static std::string ack(const std::string& code, const std::string& controlId) {
        return frame("MSH|^~\\&|PEER|SITE|FERROW|CLOUD|20260101120000||ACK|PEER1|P|2.3.1\rMSA|" + code + "|" +
                     controlId + "\r");
    }
    /// MSH-10 of `message` (the tenth field of its first segment), or "".
    static std::string msh10(const std::string& message) {
        const std::string first = message.substr(0, message.find('\r'));
        std::size_t start = 0;
        for (int field = 1; field < 10; ++field) {
            start = first.find('|', start);
            if (start == std::string::npos) return "";
            ++start;
        }
        return first.substr(start, first.find('|', start) - start);
    }

private:
    void run() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            serve(fd, ++connections_);
            ::close(fd);
        }
    }

    void serve(int fd, int connection) {
        std::string buffer;
        while (!stop_) {
            const auto end = buffer.find("\x1c\x0d");
            if (end != std::string::npos) {
                std::string message = buffer.substr(1, end - 1);
                const bool framed = !buffer.empty() && buffer[0] == '\x0b';
                buffer.erase(0, end + 2);
                if (!framed) return;
                {
                    const std::lock_guard lock(mutex_);
                    received_.push_back({connection, message});
                }
                const Answer answer = script_(message, connection);
                if (!answer.reply.empty() &&
                    ::send(fd, answer.reply.data(), answer.reply.size(), MSG_NOSIGNAL) !=
                        static_cast<ssize_t>(answer.reply.size()))
                    return;
                if (answer.close) return;
                continue;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    Script script_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<Received> received_;
    std::thread thread_;
};

} // namespace edge::test
