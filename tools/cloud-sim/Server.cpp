/*
 * Runs TCP listeners on the loopback address, with one accepting thread per port and one thread
 * per connection. An accepted socket is entered in the shared connection list under the lock and
 * given to the port's handler; its thread is joined and its descriptor closed later by reap.
 * Stopping goes in stages: the event descriptor wakes the acceptors, they are joined, and only
 * then are the remaining connections shut down and collected. No connection can be added during
 * that last stage.
 */
#include "Server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace cloudsim {

Server::Server() : stopFd_(::eventfd(0, EFD_CLOEXEC)) {
    if (stopFd_ < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
}

Server::~Server() {
    stop();
    ::close(stopFd_);
}

// Port 0 lets the system choose a free port; getsockname then supplies the real number for the
// return value. The handler runs on connection threads, possibly several at once, and must not let
// an exception out, since that would terminate the process. Must not be called once stop has
// begun, which walks acceptors_ without the lock.
std::uint16_t Server::listen(std::uint16_t port, Handler handler) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        // Saved first, because close may change errno before the message is built.
        const int err = errno;
        ::close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(err));
    }
    std::lock_guard g(m_);
    listenFds_.push_back(fd);
    acceptors_.emplace_back([this, fd, handler = std::move(handler)] { acceptLoop(fd, handler); });
    return ntohs(a.sin_port);
}

void Server::acceptLoop(int listenFd, Handler handler) {
    for (;;) {
        // Waiting on both descriptors lets stop end a wait that has no time limit.
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // A peer that stalls does not hold a thread for ever.
        const timeval timeout{60, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        char address[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
        const std::string name = std::string(address) + ":" + std::to_string(ntohs(peer.sin_port));
        std::lock_guard g(m_);
        // stop may have begun between poll and this point; the new socket is then closed here, as
        // it has no entry in the list yet.
        if (stopped_) {
            ::close(fd);
            return;
        }
        reap(false);
        Connection& c = connections_.emplace_back();
        c.fd = fd;
        // The thread refers to its list entry, so entries must keep their address while others are
        // added or erased. done is set last, which means a join after it hardly waits.
        c.thread = std::thread([&c, fd, name, handler] {
            handler(fd, name);
            // The peer sees the end now; the descriptor is closed when the thread is reaped.
            ::shutdown(fd, SHUT_RDWR);
            c.done = true;
        });
    }
}

// The caller must hold the lock. Without `all`, only finished connections are collected, so the
// accepting thread does not block on a running handler. Closing after the join keeps the
// descriptor's number from being reused while the handler still works with it.
void Server::reap(bool all) {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (!all && !it->done) {
            ++it;
            continue;
        }
        it->thread.join();
        ::close(it->fd);
        it = connections_.erase(it);
    }
}

// A later call, such as the destructor's after an explicit stop, returns at once. The lock is
// given up before the acceptors are joined, because an acceptor may need it to finish its current
// round.
void Server::stop() {
    {
        std::lock_guard g(m_);
        if (stopped_) return;
        stopped_ = true;
    }
    // The value is never read back, so the descriptor stays readable and wakes every acceptor, not
    // just the first.
    const std::uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    for (std::thread& t : acceptors_) t.join();
    std::lock_guard g(m_);
    // Ends blocking reads and writes in the handlers; otherwise the joins in reap would wait for
    // quiet peers.
    for (Connection& c : connections_) ::shutdown(c.fd, SHUT_RDWR);
    reap(true);
    for (const int fd : listenFds_) ::close(fd);
}

} // namespace cloudsim
