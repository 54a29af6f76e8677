#pragma once
// quarn::net::http::Factory: makes the library's HTTP requests and clients.
//
//   auto request = Factory::makeRequest(uri, Method::Post, body, {{"content-type", "text/plain"}});
//   auto client = Factory::makeClient(config);
//
// `makeRequest` sets "user-agent" to "<application name>/<version>" (the running
// application's; "Ferrow" and the build's version when none runs) and, for a
// non-empty body, "content-length"; then every entry of `headers`, which may
// replace both.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/net/http/ClientConfig.h"
#include "quarnLib/net/http/Message.h"

#include <memory>

namespace quarn::net::http {

class Client;

class Factory {
public:
    /// A new request for `uri` and `method` with `body` (may be empty) and the headers.
    static std::shared_ptr<Request> makeRequest(const URI& uri, Method method, string::StrView body = {},
                                                const Headers& headers = {});
    /// The same for a URI text, read as URI's text rule reads it (no decoding).
    static std::shared_ptr<Request> makeRequest(string::StrView uri, Method method);

    /// A client with `config`'s settings, except its CA file: that is the
    /// library's (aws::clientConfiguration). Fails when the `net.http` settings
    /// are out of range.
    static ErrorOr<std::shared_ptr<Client>> makeClient(ClientConfig config) noexcept;

    /// The user-agent text of the library's requests.
    static string::Str userAgent();
};

} // namespace quarn::net::http
