/*
 * Implements a non-blocking TCP socket on poll, recv and send. Reads and writes try the system
 * call first and poll only when it would block. Those polls, like the one that finishes a connect,
 * go through waitHandle, which also watches the calling thread's stop requests. Its errors are
 * passed on unchanged, so a caller can tell Cancelled from NetTimeout.
 */
#include "quarnLib/net/Socket.h"

#include "quarnLib/async/StopWake.h"
#include "quarnLib/async/currentStop.h"
#include "quarnLib/error/fatality.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/string/toMessage.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

namespace quarn::net {

namespace {

using Clock = std::chrono::steady_clock;
// Upper bound of one poll in waitHandle. Stop requests are checked again after each slice, so a
// stop is noticed within about 2 s even when no StopWake could be bound.
constexpr std::chrono::nanoseconds maxSlice = std::chrono::seconds(2);
const log::Selector netSocket{log::Topic::NetSocket};

Error socketError(int err, string::Str message) noexcept {
    return Error(error::systemCode(err), std::move(message), netSocket);
}

Error codeError(error::Code code, string::Str message) noexcept { return makeError(code, std::move(message), netSocket); }

// Raises short timeouts to 2 s: 500 ms becomes 2 s, while 5 s stays 5 s. Only the waits inside
// read and write use it; wait and waitReadableBefore take their timeout as given.
time::Duration waitFor(time::Duration timeout) noexcept {
    return std::max(timeout, time::Duration(std::chrono::seconds(2)));
}

} // namespace

std::optional<WantedState> toWantedState(std::int64_t value) noexcept {
    // Checked before the cast, because waitHandle ends the process on a state outside these two.
    if (value != 0 && value != 1) return std::nullopt;
    return static_cast<WantedState>(value);
}

Socket::Socket(io::Fd fd, Timeouts timeouts, string::Str peerHost) noexcept
    : fd_(std::move(fd)), peerHost_(std::move(peerHost)), timeouts_(timeouts) {}

ErrorOr<Socket> Socket::connect(string::StrView hostView, std::uint16_t port, const Timeouts& timeouts) noexcept {
    const string::Str host(hostView);
    if (host.empty())
        return makeError(error::Code::InvalidParam, "Empty address used with connect",
                         std::pair(log::Level::Error, log::Topic::NetSocket));
    if (port == 0)
        return makeError(error::Code::InvalidParam, toMessage("Invalid port used with connect to address", host),
                         std::pair(log::Level::Error, log::Topic::NetSocket));

    auto addresses = resolveAddresses(host, "Failed to resolve", netSocket);
    if (!addresses.hasValue()) return std::move(addresses).error();
    if (addresses->empty()) return codeError(error::Code::NetConnect, toMessage("Failed to resolve", host));
    // Only the first address is tried; a failure does not move on to the others.
    sockaddr_in address = addresses->front();
    address.sin_port = htons(port);

    // The Fd owns the descriptor from here, so every early return below closes it.
    io::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return socketError(errno, toMessage("Failed to connect to", host, port));
    QUARN_LOG(log::Topic::NetSocket, "Connecting to", addressText(address));
    // An interrupted connect goes on in the background, as one in progress does.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(sockaddr_in)) != 0) {
        // errno is copied at once, since building the message or logging may change it.
        const int err = errno;
        if (err != EINPROGRESS && err != EINTR) return socketError(err, toMessage("Failed to connect to", host, port));
        // waitHandle would time out here as well, but its message would not name the host and
        // port.
        if (timeouts.connect <= time::Duration())
            return codeError(error::Code::NetTimeout, toMessage("Timed out connecting to", host, port));
        // Writeable only means that the attempt has ended, in success or in failure. SO_ERROR
        // below tells which.
        if (auto waited = waitHandle(fd.get(), timeouts.connect, WantedState::Writeable); waited) return waited;

        int soError = 0;
        socklen_t length = sizeof soError;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &length) != 0)
            return socketError(errno != 0 ? errno : EINVAL, "Failed to check SO_ERROR");
        if (soError != 0) return socketError(soError, toMessage("Non zero value SO_ERROR", soError));
    }
    // No peer host is passed on, so remoteAddress asks the system for the peer's address.
    return Socket(std::move(fd), timeouts);
}

Error Socket::waitHandle(int fd, time::Duration timeout, WantedState state) noexcept {
    QUARN_LOG(log::Topic::NetSocket, "Wait for", string::enumName(state), "timeout", timeout);
    if (state != WantedState::Readable && state != WantedState::Writeable)
        error::fatality("Failed to evaluate: state == WantedState::Readable || state == WantedState::Writeable",
                        std::source_location::current());

    const auto start = Clock::now();
    auto now = start;
    std::optional<async::StopWake> wake;
    bool stopWakes = false;
    // With a timeout of zero or below the body never runs, and the result is Cancelled or
    // NetTimeout without a poll. The first pass checks for a stop before it sets up the wake,
    // which then serves all later slices.
    while (timeout.chrono() > now - start) {
        if (async::currentStopWanted()) return codeError(error::Code::Cancelled, "Stop requested");
        if (!wake) {
            wake.emplace();
            stopWakes = async::bindCurrentStops(*wake);
        }
        const auto slice = std::min<std::chrono::nanoseconds>(maxSlice, timeout.chrono() - (now - start));
        // Rounded up, so that 0.3 ms left polls for 1 ms. Rounding down would give a poll of 0 ms
        // and a busy loop until the time is over.
        const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
        // poll skips entries with a negative descriptor, so -1 turns the second entry off when no
        // stop source is bound.
        pollfd p[2] = {{fd, static_cast<short>(state == WantedState::Readable ? POLLIN : POLLOUT), 0},
                       {stopWakes ? wake->fd() : -1, POLLIN, 0}};
        const int r = ::poll(p, 2, ms);
        // An interrupted poll falls through to the clock update and goes on with the time that is
        // left.
        if (r < 0 && errno != EINTR) return socketError(errno, toMessage("Error waiting for", string::enumName(state)));
        // poll reports POLLERR and POLLHUP unasked, and both count as ready: the caller's next
        // system call then gets the real error. If only the wake entry fired, the loop goes round
        // and the stop check at its top returns Cancelled.
        if (r > 0 && p[0].revents != 0) return Error();
        now = Clock::now();
    }
    // A stop that arrives during the last slice is reported as Cancelled, not as a timeout.
    if (async::currentStopWanted()) return codeError(error::Code::Cancelled, "Stop requested");
    return codeError(error::Code::NetTimeout, toMessage("Timed out waiting for", string::enumName(state), "waited",
                                                        time::Duration(Clock::now() - start)));
}

Error Socket::wait(time::Duration timeout, WantedState state) const noexcept {
    return waitHandle(fd_.get(), timeout, state);
}

ErrorOr<bool> Socket::waitReadableBefore(std::chrono::steady_clock::time_point deadline) const noexcept {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    // Decides whose timeout it is. With a read timeout of 5 s and 3 s left, the wait lasts 3 s and
    // running out gives false; with 10 s left it lasts 5 s and running out is a NetTimeout error.
    const bool last = left <= timeouts_.read.chrono();
    Error waited = wait(last ? time::Duration(left) : timeouts_.read, WantedState::Readable);
    if (!waited.failed()) return true;
    if (last && waited.is(error::Code::NetTimeout)) return false;
    return waited;
}

ErrorOr<bool> Socket::readableNow() const noexcept {
    pollfd p{fd_.get(), POLLIN, 0};
    int r = 0;
    do {
        // A timeout of 0 makes poll return at once. This path does not look at stop requests.
        r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return socketError(errno, "Error checking for readable bytes");
    return r > 0;
}

ErrorOr<std::uint64_t> Socket::read(memory::View<unsigned char> buffer) noexcept {
    const time::Duration t = timeouts_.read;
    QUARN_LOG(log::Topic::NetSocket, "Read", buffer.size(), "timeout", t);
    unsigned char* at = buffer.data();
    std::uint64_t remaining = buffer.size();
    std::uint64_t total = 0;
    // One successful receive makes total non-zero and ends the loop, so a short read is normal and
    // Stream::readFull loops for the rest. With a timeout of zero or below, recv is not even
    // tried.
    while (remaining > 0 && t > time::Duration() && total == 0) {
        const ssize_t n = ::recv(fd_.get(), at, remaining, 0);
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            if (err != EAGAIN && err != EWOULDBLOCK) return socketError(err, "Failed to read");
            QUARN_LOG(log::Topic::NetSocket, "Waiting to read", remaining);
            // Being readable is only a hint: recv may still report EAGAIN, so the loop tries again
            // after the wait. Each wait gets the full time anew.
            if (auto waited = wait(waitFor(t), WantedState::Readable); waited) {
                QUARN_LOG(log::Topic::NetSocket, "Error waiting", waited, "readSize", total);
                return waited;
            }
            continue;
        }
        // The loop runs only with room left in the buffer, so a count of 0 can only mean that the
        // peer has closed.
        if (n == 0) {
            QUARN_LOG(log::Topic::NetSocket, "Peer closed, readSize", total);
            return codeError(error::Code::EndOfFile, "Peer closed on read");
        }
        at += n;
        remaining -= static_cast<std::uint64_t>(n);
        total += static_cast<std::uint64_t>(n);
        QUARN_LOG(log::Topic::NetSocket, "Successful read of", n, "remaining", remaining);
    }
    if (total > 0) {
        QUARN_LOG(log::Topic::NetSocket, "Read final", total);
        return total;
    }
    return codeError(error::Code::NetRead, toMessage("Failed to read", remaining));
}

ErrorOr<std::uint64_t> Socket::write(memory::View<const unsigned char> bytes) noexcept {
    const time::Duration t = timeouts_.write;
    QUARN_LOG(log::Topic::NetSocket, "Write ", bytes.size(), "timeout", t);
    const unsigned char* at = bytes.data();
    std::uint64_t remaining = bytes.size();
    std::uint64_t total = 0;
    std::uint64_t sends = 0;
    while (remaining > 0) {
        // sends counts successful sends only. With a timeout of zero, a first send that would
        // block is therefore still waited for and tried again, for 2 s per wait.
        if (t <= time::Duration() && sends > 0) break;
        const ssize_t n = ::send(fd_.get(), at, remaining, MSG_NOSIGNAL);
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            if (err != EAGAIN && err != EWOULDBLOCK) return socketError(err, "Failed to write");
            // The timeout starts again at each wait, so it limits how long the peer may stall, not
            // the whole write. An error returned here does not tell how many bytes were already
            // sent.
            if (auto waited = wait(waitFor(t), WantedState::Writeable); waited) return waited;
            continue;
        }
        QUARN_LOG(log::Topic::NetSocket, "Write", n);
        at += n;
        remaining -= static_cast<std::uint64_t>(n);
        total += static_cast<std::uint64_t>(n);
        ++sends;
    }
    // Reached with bytes left only through the break above: if 4 of 10 bytes went out, the text
    // says 6 remaining and 4 written. An empty input skips the loop and returns 0.
    if (remaining > 0) return codeError(error::Code::NetWrite, toMessage("Failed to write", remaining, "wrote", total));
    QUARN_LOG(log::Topic::NetSocket, "Write final", total);
    return total;
}

void Socket::close(bool graceful) noexcept {
    // Makes a repeated close harmless.
    if (!fd_.valid()) return;
    // shutdown acts on the connection itself, so the peer sees its end even if another descriptor
    // still refers to the same socket.
    if (graceful) ::shutdown(fd_.get(), SHUT_RDWR);
    fd_.close();
}

string::Str Socket::remoteAddress() const {
    if (!peerHost_.empty()) return peerHost_;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // getpeername also fails on a closed or unconnected socket, so this can be called for log
    // lines in any state.
    if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET)
        return "0.0.0.0";
    return addressText(address);
}

string::Str Socket::__toString() const { return "Socket: " + remoteAddress(); }

} // namespace quarn::net

namespace quarn {

string::Str __toString(const ErrorOr<net::Socket>& socket, DisambigTag) {
    return socket.hasValue() ? socket->__toString() : socket.error().__toString();
}

} // namespace quarn
