#pragma once
// Starting and stopping the library's HTTP client layer (libcurl's global
// state) for the process.
//
//   auto started = aws::initScope();   // throws the Error of a failed start
//   ... parameter store, HTTP clients ...
//   // the scope's end stops it again
//
// One process-wide flag tells whether the layer is started. Every stop clears
// it with a compare-and-exchange and stops the layer only when its own exchange
// succeeded, so the layer is stopped at most once per start. Starts are not
// serialised: start from one thread at a time.

#include "quarnLib/error/Error.h"
#include "quarnLib/util/Scope.h"

#include <functional>

namespace quarn::net::aws {

/// Stops the layer when it runs, then starts it (curl_global_init). A failure is
/// recorded at Error ("Failed to initialize aws sdk" and the reason) and returned.
Error init() noexcept;

/// init, and a scope whose end stops the layer (unless something else stopped
/// it first). Throws the Error of a failed start.
Scope<std::function<void()>> initScope();

/// Stops the layer when it runs (curl_global_cleanup).
void shutdown() noexcept;

/// Whether the layer is started.
bool started() noexcept;

} // namespace quarn::net::aws
