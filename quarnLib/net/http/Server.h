#pragma once
// quarn::net::http::Server: a small HTTP/1.1 server that answers one request per
// connection.
//
//   http::Server server("http", {"127.0.0.1", 0, timeouts}, 64 * 1024,
//       [](string::StrView peer, std::shared_ptr<http::Request> request) {
//           auto response = std::make_shared<http::Response>(*request, 200);
//           response->setBody("hello");
//           return response;
//       });
//   if (auto failed = server.start()) return failed;
//   server.localPort();
//
// Each connection is served on the accept loop's thread (net::Server): the
// request head is read until its empty line, at most `maxRequestSize` bytes; a
// body announced by Content-Length is then read to exactly that many bytes
// (bytes beyond it are not kept); without Content-Length the body is what came
// with the head. A Content-Length that is not a plain decimal count, or that
// exceeds `maxRequestSize`, is refused before anything is read or allocated for
// it. Head and body must arrive within `requestDeadline` of the connection's
// acceptance, so a peer that sends a byte now and then cannot hold the server's
// one thread. The handler gets the peer's address and the parsed request
// (parse.h); its response gets "Connection: close" and is written in its wire form, then the
// connection is closed. Nothing is written back for a request that cannot be
// read or parsed, whose handler throws or returns no response, or whose
// response has a header holding a line break: the connection is just closed.
// Every wait is bounded by the streams' timeouts, the request's deadline and a
// stop request. A failure outside the steps above (memory running out while the
// request is held) leaves onRequest and is logged by the accept loop.
//
// Records go to the HttpServer topic (failures also at Warn, a failed rendering
// at Error); header values of Authorization, Cookie and X-Amz-* are shown as
// "[FILTERED]".

#include "quarnLib/error/Error.h"
#include "quarnLib/net/Server.h"
#include "quarnLib/net/http/Message.h"
#include "quarnLib/time/Duration.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace quarn::net {
class Stream;
}

namespace quarn::net::http {

class Server {
public:
    /// Answers one request; runs on the server's thread. May throw.
    using RequestHandler = std::function<std::shared_ptr<Response>(string::StrView peer, std::shared_ptr<Request>)>;

    /// How long a request's head and body may take to arrive, unless given.
    static constexpr std::chrono::seconds defaultRequestDeadline{60};

    Server(string::Str name, net::Server::Options options, std::uint64_t maxRequestSize,
           RequestHandler requestHandler,
           time::Duration requestDeadline = time::Duration(defaultRequestDeadline)) noexcept;
    /// Stops the accept loop before the handler goes.
    ~Server();

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /// Listens and starts the accept loop (net::Server::init).
    Error start(std::uint64_t backlog = 64) noexcept;
    /// Stops the accept loop; waits for a request being served.
    void stop() noexcept { server_.deinit(); }

    std::uint16_t localPort() const noexcept { return server_.localPort(); }

    /// Serves one accepted connection to its end; logs every failure of its
    /// steps. Throws only what is thrown outside them (std::bad_alloc).
    void onRequest(Stream&& stream);

private:
    RequestHandler requestHandler_;
    std::uint64_t maxRequestSize_;
    time::Duration requestDeadline_;
    // Last, so that it ends first: its thread calls onRequest, which uses the
    // members above.
    net::Server server_;
};

} // namespace quarn::net::http
