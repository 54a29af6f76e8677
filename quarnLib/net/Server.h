#pragma once
// quarn::net::Server: a named TCP server that accepts clients one after the other
// on a thread of its own and hands each one, as a server-side Stream, to a handler.
//
//   net::Server server("HL7-tcp", {"0.0.0.0", port, timeouts});
//   if (auto failed = server.init([&](net::Stream&& client) { ... }, 100)) return failed;
//   ...
//   server.deinit();   // or let the server end
//
// The handler runs on the server's thread, which is named after the server; the
// next client is accepted only when it returns, so a handler that wants parallel
// work moves the stream to an executor of its own. A stream the handler leaves
// behind is closed (without a graceful TLS shutdown) when it returns. A handler
// that throws is logged at Warn ("Accept handler threw" and the exception) and
// the server goes on with the next client. The server sets no limit on clients.
//
// `init` and `deinit` run on the owner's thread, never inside the handler.

#include "quarnLib/error/Error.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/net/Acceptor.h"
#include "quarnLib/net/Timeouts.h"
#include "quarnLib/string/Str.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace quarn::async {
class Thread;
}

namespace quarn::net {

class Stream;

class Server {
public:
    /// Where the server listens and what its clients' sockets get.
    struct Options {
        /// The address to listen on ("0.0.0.0": every local address).
        string::Str host;
        /// The port; 0 lets the system pick one (see localPort).
        std::uint16_t port = 0;
        /// The timeouts of every accepted client.
        Timeouts timeouts;
    };

    /// Called with every client, on the server's thread.
    using AcceptHandler = std::function<void(Stream&&)>;

    /// A server that is not listening yet: no socket, no thread.
    Server(string::Str name, Options options) noexcept;
    /// deinit.
    ~Server();

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /// Listens with a queue of `backlog` clients (a value beyond 32 bits is
    /// fatal), keeps the handler and starts the server's thread. The listen's or
    /// the thread start's error comes back; the server is then cleaned up by
    /// deinit and the handler dropped. Not called again before deinit.
    Error init(AcceptHandler onAccept, std::uint64_t backlog) noexcept;

    /// Listens on the server's host and port ("Failed to listen" with host and
    /// port on failure); logs "Listening on" host port on the NetServer topic.
    Error listen(std::uint32_t backlog) noexcept;

    /// Stops the server's thread and waits for it (a running handler is waited
    /// for), then closes the listening socket and drops the handler. Safe at any
    /// time, also twice.
    void deinit() noexcept;

    /// The port the server listens on, 0 when it does not listen.
    std::uint16_t localPort() const noexcept { return acceptor_.localPort(); }

    const string::Str& name() const noexcept { return name_; }

private:
    /// The body of the server's thread: accepts until a stop is requested.
    void acceptorLoop() noexcept;

    AcceptHandler onAccept_;
    Acceptor acceptor_;
    std::optional<ErrorOr<std::unique_ptr<async::Thread>>> thread_;
    string::Str host_;
    std::uint16_t port_;
    Timeouts timeouts_;
    string::Str name_;
};

} // namespace quarn::net
