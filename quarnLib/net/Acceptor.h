#pragma once
// quarn::net::Acceptor: a listening IPv4 TCP socket that hands out accepted
// client sockets and gives up when the calling thread is asked to stop.
//
//   net::Acceptor acceptor;
//   if (auto failed = acceptor.listen("0.0.0.0", 2575, 100, timeouts)) return failed;
//   auto client = acceptor.accept();   // waits for a client or a stop request
//
// The listening socket is non-blocking and close-on-exec, with SO_REUSEADDR.
// `accept` waits in poll(2) on it beside an async::StopWake bound to the calling
// thread's stops (see async/currentStop.h), so a client is taken as soon as it
// connects and a stop request ends the wait at once; an idle acceptor wakes only
// every 2 s (every 100 ms where the stops could not be bound). Accepted sockets
// are non-blocking and close-on-exec and carry the Timeouts given to `listen`.
//
// An Acceptor is used by one thread at a time: `close` must not run while
// another thread is inside `accept` (the descriptor could be reused under it).

#include "quarnLib/error/Error.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/io/Fd.h"
#include "quarnLib/net/Socket.h"
#include "quarnLib/net/Timeouts.h"
#include "quarnLib/string/Str.h"

#include <cstdint>
#include <optional>

namespace quarn::net {

class Acceptor {
public:
    Acceptor() noexcept = default;
    Acceptor(Acceptor&&) noexcept = default;
    Acceptor& operator=(Acceptor&&) noexcept = default;
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;
    /// Closes the listening socket, if one is open.
    ~Acceptor() = default;

    /// Listens on `host` (a dotted IPv4 address or a name; the first IPv4 address
    /// the resolver gives is taken) and `port` (0: a port the system picks, see
    /// localPort) with a queue of `backlog` connections; a socket listened on
    /// before is closed first. Accepted sockets get `timeouts`. A host that does
    /// not resolve, and a failed socket, bind or listen, give "Failed to listen"
    /// with host and port (bind and listen with their errno), logged at Warn and
    /// on the NetAcceptor topic. From the first call on the acceptor counts as
    /// opened, even when the call fails.
    Error listen(string::StrView host, std::uint16_t port, std::uint32_t backlog, const Timeouts& timeouts) noexcept;

    /// Waits for the next client and returns its socket, whose peer host is the
    /// client's dotted address. Errors: InvalidParam "Acceptor not initialized"
    /// before the first listen; "Failed to accept" with the errno of a failed
    /// accept (after close: EBADF); Cancelled with an empty message once the
    /// calling thread is asked to stop (checked before every attempt).
    ErrorOr<Socket> accept() noexcept;

    /// Closes the listening socket; the acceptor stays opened (a later accept
    /// gives "Failed to accept", not "Acceptor not initialized").
    void close() noexcept;

    /// The port the socket listens on, 0 when none is open.
    std::uint16_t localPort() const noexcept;

    /// The listening descriptor, -1 when none is open.
    int handle() const noexcept { return listener_ ? listener_->get() : -1; }

private:
    std::optional<io::Fd> listener_;
    Timeouts timeouts_;
};

} // namespace quarn::net
