#pragma once
// quarn::net::http::ClientConfig: the settings of an HTTP client.
//
// A plain value; quarn::net::aws::clientConfiguration (net/aws/options.h) fills
// one from the `net.http` configuration section. The defaults here are those of
// a client that was never configured.

#include "quarnLib/string/Str.h"

#include <cstdint>

namespace quarn::net::http {

struct ClientConfig {
    /// TCP keep-alive probes on the client's connections.
    bool tcpKeepAlive = true;
    /// The PEM file of the CAs that HTTPS peers are verified against. Peer and
    /// host name verification are always on; a missing file fails every request.
    string::Str caFile;
    /// Whether redirects are followed (http and https only, at most 10). A request
    /// that carries an Authorization header is never redirected.
    bool followRedirects = false;
    /// The size of the client's connection cache.
    std::uint32_t maxConnections = 25;
    /// The longest a whole request may take, in ms; 0 for no limit.
    std::int32_t httpRequestTimeoutMs = 0;
    /// The longest a connection may take to establish, in ms.
    std::int32_t connectTimeoutMs = 1000;
    /// A transfer slower than this many bytes per second for requestTimeoutMs
    /// (whole seconds, at least 1) is given up; 0 switches the check off.
    std::uint32_t lowSpeedLimit = 1;
    /// See lowSpeedLimit.
    std::int32_t requestTimeoutMs = 3000;
};

} // namespace quarn::net::http
