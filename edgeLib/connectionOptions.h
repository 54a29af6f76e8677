#pragma once
// edge::setupConnectionOptions: the process-wide cloud connection options from
// the gateway's configuration.

#include "quarnLib/file/Path.h"

namespace edge {

/// Fills quarn::conn::defaultOptions() from `auth.token`, `net.host`, `net.port`,
/// `net.handshake_attempts`, `net.handshake_retry_delay` and the CA file
/// (server_ca.crt in `dataFolder`, else in the executable's folder). Throws when
/// the CA file cannot be read, when it is no certificate, or for an empty host.
/// The pre-shared-key secret is handed over separately (DefaultOptions::setupPSK).
void setupConnectionOptions(const quarn::file::Path& dataFolder);

} // namespace edge
