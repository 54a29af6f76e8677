#pragma once
// quarn::net::http::Client: sends requests over libcurl, one easy handle per
// request.
//
//   auto client = Factory::makeClient(*aws::clientConfiguration());
//   auto response = (*client)->send(*request);
//   if (!response.hasValue()) return std::move(response).error();
//
// Only http and https are spoken. HTTPS peers are always verified (certificate
// chain against the configured CA file, and host name); a CA file that does not
// exist fails the request (HttpClient "CA file not found"), it never turns
// verification off. Redirects are followed only where the configuration asks
// for it, to http and https URLs, at most 10 times, and never for a request that
// carries an Authorization header (a signed request goes to the host it was
// signed for or nowhere). A response body above 64 MiB is refused. A header name
// or value holding CR or LF is refused before anything is sent. A stop request
// (async::stopRequested) ends a transfer in progress (Cancelled).
//
// Records on the HttpClient topic show the request's render form (sensitive
// header values "[FILTERED]") and the response's status; never a body.
// A client is safe to use from several threads at once. Start the HTTP layer
// (aws::init or aws::initScope, net/aws/init.h) before the first request:
// libcurl's global state is set up there, once, not by each request.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/net/http/ClientConfig.h"
#include "quarnLib/net/http/Message.h"

#include <cstdint>

namespace quarn::net::http {

class Client {
public:
    /// The largest response body that is accepted.
    static constexpr std::uint64_t maxResponseBody = 64ull << 20;

    explicit Client(ClientConfig config) noexcept : config_(std::move(config)) {}

    const ClientConfig& config() const noexcept { return config_; }

    /// Sends `request` and returns the response (whatever its status code), or
    /// the HttpClient error of a request that got no response.
    ErrorOr<Response> send(const Request& request) const noexcept;

private:
    ClientConfig config_;
};

} // namespace quarn::net::http
