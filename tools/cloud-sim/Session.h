#pragma once
// One connection to the simulated cloud, run on its own thread from start to
// end: on the main port the plain prelude ("!COMMAND" answered "OK"), the
// certificate TLS session, one request line and its reply as the gateway's
// line protocol wants it (with the switch to the pre-shared-key session on the
// same socket for sized replies and uploads); on the PSK-only port a
// pre-shared-key session alone, whose data is echoed back.

#include "Keys.h"
#include "State.h"
#include "Tls.h"

#include <string>

namespace cloudsim {

/// What every connection reads; fixed after start.
struct Setup {
    Keys keys;
    std::string pskToken;  // the token whose key the PSK-only port expects
    SslCtxPtr certContext;
    SslCtxPtr pskContext;
};

/// Serves one connection of the main port on `fd` (owned by the caller).
void serveMain(const Setup& setup, State& state, int fd, const std::string& peer);

/// Serves one connection of the PSK-only port on `fd` (owned by the caller).
void servePskOnly(const Setup& setup, State& state, int fd, const std::string& peer);

} // namespace cloudsim
