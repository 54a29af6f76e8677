#pragma once
// The settings of the library's HTTP clients, read from the `net.http` section.
//
//   auto config = aws::clientConfiguration();
//   if (!config.hasValue()) return std::move(config).error();
//
// Each key is read at the call, so a changed setting holds for the next client:
//   net.http.max_connections       maxConnections
//   net.http.http_request_timeout  httpRequestTimeoutMs   (whole ms, fraction dropped)
//   net.http.connect_timeout       connectTimeoutMs
//   net.http.low_speed_limit       lowSpeedLimit          (bytes per second)
//   net.http.request_timeout       requestTimeoutMs
// TCP keep-alive is on, redirects are followed (see http::Client for which), and
// the CA file is caBundlePath(). A duration that is negative or above
// 2147483647 ms, or a low-speed limit above 4294967295 bytes, cannot be held and
// fails with InvalidParam naming the key and the value. With the HttpClient topic
// on, the numbers are recorded as "Curl client config" with the fields
// lowSpeedLimit, requestTimeoutMs, maxConnections, connectTimeoutMs and
// httpRequestTimeoutMs.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/net/http/ClientConfig.h"

namespace quarn::net::aws {

/// The CA bundle of HTTPS requests: "curl-ca-bundle.crt" in the executable's
/// folder when that file exists, else the system's bundle
/// /etc/ssl/certs/ca-certificates.crt.
string::Str caBundlePath();

/// A client configuration from the `net.http` settings.
ErrorOr<http::ClientConfig> clientConfiguration() noexcept;

} // namespace quarn::net::aws
