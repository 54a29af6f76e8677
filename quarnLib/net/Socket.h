#pragma once
// quarn::net::Socket: a non-blocking IPv4 TCP socket with its own timeouts.
//
//   auto socket = net::Socket::connect("10.0.0.5", 443, timeouts);
//   if (!socket.hasValue()) return std::move(socket).error();
//   auto sent = socket->write(bytes);
//
// The socket is non-blocking and close-on-exec for its whole life. Every blocking
// wait is a poll(2) on the socket beside an async::StopWake bound to the calling
// thread's stop requests (its current stop token, its Thread's and the global
// stop), in slices of at most 2 s: a stop request ends any wait at once with
// Cancelled "Stop requested". Writes never raise SIGPIPE. No operation throws;
// failures of system calls carry their errno in the system category and are
// logged on the NetSocket topic. A socket is used by one thread at a time.

#include "quarnLib/error/Error.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/io/Fd.h"
#include "quarnLib/memory/View.h"
#include "quarnLib/net/address.h"
#include "quarnLib/net/Timeouts.h"
#include "quarnLib/string/DisambigTag.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/string/enumNames.h"
#include "quarnLib/time/Duration.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

namespace quarn::net {

/// What a wait waits for. Its text (string::enumName) is "Readable" or
/// "Writeable", and empty for any other value.
enum class WantedState : int { Readable = 0, Writeable = 1 };

/// The state of an integer: 0 and 1, no value for anything else.
std::optional<WantedState> toWantedState(std::int64_t value) noexcept;

class Socket {
public:
    /// Holds no socket.
    Socket() noexcept = default;
    /// Takes over a connected, non-blocking socket (as the acceptor makes one).
    /// `peerHost` is the peer's host text, empty when unknown.
    Socket(io::Fd fd, Timeouts timeouts, string::Str peerHost = {}) noexcept;

    Socket(Socket&&) noexcept = default;
    Socket& operator=(Socket&&) noexcept = default;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    /// Closes the descriptor if one is held (no shutdown is sent).
    ~Socket() = default;

    /// Opens a TCP connection to `host` (a name or a dotted IPv4 address; the
    /// first IPv4 address the resolver gives is taken) and `port`, waiting at most
    /// `timeouts.connect`. An empty host or port 0 fail with InvalidParam. A
    /// connect that fails at once gives "Failed to connect to" host port with its
    /// errno; one still in progress with a connect timeout of zero or below gives
    /// NetTimeout "Timed out connecting to" host port; otherwise the wait's error,
    /// or, once the socket is writeable, SO_ERROR judges it: "Non zero value
    /// SO_ERROR" and the value, with that errno (a refused loopback connect may
    /// end either way).
    static ErrorOr<Socket> connect(string::StrView host, std::uint16_t port, const Timeouts& timeouts) noexcept;

    /// Waits until `fd` is readable or writeable (or reports an error or a hang-up,
    /// which count as ready), stop is requested (Cancelled "Stop requested"), or
    /// `timeout` has passed (NetTimeout "Timed out waiting for" state "waited" and
    /// the time waited). A timeout of zero or below fails at once. No error means
    /// ready. A state other than the two is fatal.
    static Error waitHandle(int fd, time::Duration timeout, WantedState state) noexcept;

    /// waitHandle on this socket's descriptor.
    Error wait(time::Duration timeout, WantedState state) const noexcept;

    /// Waits until the socket is readable, for at most its read timeout and never
    /// past `deadline` (a bound on a whole exchange, however the peer spreads its
    /// bytes). true: readable; false: `deadline` came first (or had passed);
    /// otherwise the wait's error: NetTimeout when the read timeout ran out
    /// before the deadline, Cancelled at a stop.
    ErrorOr<bool> waitReadableBefore(std::chrono::steady_clock::time_point deadline) const noexcept;

    /// Whether the socket is readable at this moment (bytes wait, or the peer has
    /// closed it or it failed), without waiting; the poll's error otherwise.
    ErrorOr<bool> readableNow() const noexcept;

    /// Receives into `buffer` and returns the count (at least 1) after the first
    /// receive that delivers data, waiting for data in waits of the read timeout,
    /// but at least 2 s, each. A peer that closed gives EndOfFile "Peer closed on
    /// read"; an empty buffer or a read timeout of zero or below gives NetRead
    /// "Failed to read" and the buffer's size.
    ErrorOr<std::uint64_t> read(memory::View<unsigned char> buffer) noexcept;

    /// Sends all of `bytes` and returns the count, waiting for room in waits of
    /// the write timeout, but at least 2 s, each. With a write timeout of zero or
    /// below only one send is made, and a remainder gives NetWrite "Failed to
    /// write" remaining "wrote" sent. A peer that is gone gives "Failed to write"
    /// with EPIPE or ECONNRESET; the process never gets SIGPIPE.
    ErrorOr<std::uint64_t> write(memory::View<const unsigned char> bytes) noexcept;

    /// Closes the socket; `graceful` shuts both directions down first.
    void close(bool graceful) noexcept;

    /// The peer's host text when it was given, else the peer's address as the
    /// system reports it (addressText), 0.0.0.0 when it cannot.
    string::Str remoteAddress() const;

    /// "Socket: " and the remote address.
    string::Str __toString() const;

    /// The descriptor, or -1 when closed.
    int handle() const noexcept { return fd_.get(); }
    /// Gives the descriptor up to the caller; the socket holds none afterwards.
    io::Fd release() noexcept { return std::move(fd_); }
    bool valid() const noexcept { return fd_.valid(); }
    const Timeouts& timeouts() const noexcept { return timeouts_; }
    const string::Str& peerHost() const noexcept { return peerHost_; }

private:
    io::Fd fd_;
    string::Str peerHost_;
    Timeouts timeouts_;
};

} // namespace quarn::net

namespace quarn::string {

template <>
struct EnumNames<net::WantedState> {
    static constexpr std::int64_t first = 0;
    static constexpr auto names = std::to_array<std::string_view>({"Readable", "Writeable"});
};
static_assert(namesEndAt(net::WantedState::Writeable));

} // namespace quarn::string

namespace quarn {

/// The text form of a connect's result: the socket's text, or the error's.
string::Str __toString(const ErrorOr<net::Socket>& socket, DisambigTag);

} // namespace quarn
