/*
 * Opens a non-blocking IPv4 listening socket and turns queued connections into Socket objects.
 * listen resolves the host, binds, and keeps the descriptor and the timeouts that accept later
 * hands to its clients. accept tries the kernel queue first and sleeps in poll when it is empty,
 * going back to the stop test after each sleep.
 */
#include "quarnLib/net/Acceptor.h"

#include "quarnLib/async/StopWake.h"
#include "quarnLib/async/currentStop.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/net/address.h"
#include "quarnLib/string/format.h"
#include "quarnLib/string/toMessage.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <utility>

namespace quarn::net {

namespace {

const log::Selector warnAcceptor = std::pair(log::Level::Warn, log::Topic::NetAcceptor);

/// The longest a wait for a client goes without looking at the stop itself: the
/// bound wake ends it at once, so this is only a backstop; a thread whose stops
/// could not all be bound to the wake looks every 100 ms.
constexpr int boundSliceMs = 2000;
constexpr int unboundSliceMs = 100;

} // namespace

Error Acceptor::listen(string::StrView hostView, std::uint16_t port, std::uint32_t backlog,
                       const Timeouts& timeouts) noexcept {
    const string::Str host(hostView);
    // The error number comes in as an argument, so errno is read at the call, before building the
    // message can overwrite it.
    auto failed = [&](int err) {
        return Error(error::systemCode(err), toMessage("Failed to listen", host, port), warnAcceptor);
    };

    auto addresses = resolveAddresses(host, "Failed to listen", warnAcceptor);
    if (!addresses.hasValue()) return std::move(addresses).error();
    if (addresses->empty())
        return makeError(error::Code::NetConnect, toMessage("Failed to listen", host, port), warnAcceptor);
    sockaddr_in address = addresses->front();
    address.sin_port = htons(port);

    // The old descriptor goes first, because the new socket is created before emplace would drop
    // it, and listening again on the same port would collide. The optional is filled even when
    // socket() fails, which is what marks the acceptor as opened.
    listener_.reset();
    listener_.emplace(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int fd = listener_->get();
    if (fd < 0) return failed(errno);
    const int on = 1;
    // Must precede bind to take effect; it lets a restarted listener take a port whose old
    // connections are still in TIME_WAIT.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return failed(errno);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return failed(errno);
    // The kernel caps the queue at net.core.somaxconn; listen takes an int.
    const int queue = backlog > 0x7fffffffU ? 0x7fffffff : static_cast<int>(backlog);
    if (::listen(fd, queue) != 0) return failed(errno);

    // The port bound, which port 0 leaves to the system.
    QUARN_LOG(log::Topic::NetAcceptor, string::format("Listening for new connections on {}:{}", host, localPort()));
    timeouts_ = timeouts;
    return Error();
}

ErrorOr<Socket> Acceptor::accept() noexcept {
    if (!listener_) return makeError(error::Code::InvalidParam, "Acceptor not initialized", log::Topic::NetAcceptor);

    std::optional<async::StopWake> wake;
    bool stopWakes = false;
    while (!async::currentStopWanted()) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        io::Fd client(::accept4(listener_->get(), reinterpret_cast<sockaddr*>(&peer), &length,
                                SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (client.valid()) {
            string::Str peerText = addressText(peer);
            QUARN_LOG(log::Topic::NetAcceptor, "Accepted client connection", peerText);
            string::Str peerHost = peerText.substr(0, peerText.find(':'));
            return Socket(std::move(client), timeouts_, std::move(peerHost));
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK)
            return Error(error::systemCode(err), "Failed to accept", warnAcceptor);

        // Nobody is waiting: sleep until a client connects or a stop is requested.
        if (!wake) {
            // Built at most once per call, and only when the first attempt finds nobody waiting;
            // it outlives the loop's passes because poll uses its descriptor.
            wake.emplace();
            stopWakes = async::bindCurrentStops(*wake);
        }
        // poll ignores a negative descriptor, so without a bound wake only the listener is
        // watched, in short slices. The returned events are not examined: client, wake and timeout
        // all lead back to the stop test and another accept4, which simply reports EAGAIN if the
        // client has gone.
        pollfd p[2] = {{listener_->get(), POLLIN, 0}, {stopWakes ? wake->fd() : -1, POLLIN, 0}};
        if (::poll(p, 2, stopWakes ? boundSliceMs : unboundSliceMs) < 0 && errno != EINTR)
            return Error(error::systemCode(), "Failed to accept", warnAcceptor);
    }
    return makeError(error::Code::Cancelled, "", log::Topic::NetAcceptor);
}

void Acceptor::close() noexcept {
    if (listener_) listener_->close();
}

std::uint16_t Acceptor::localPort() const noexcept {
    if (!listener_ || !listener_->valid()) return 0;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // Asks the kernel rather than remembering the requested port, so a listen on port 0 reports
    // the port really assigned.
    if (::getsockname(listener_->get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

} // namespace quarn::net
