/*
 * Passes the configured token, host, port and handshake settings to the shared connection options,
 * so these must be in the configuration before the call.
 */
#include "edgeLib/connectionOptions.h"

#include "edgeLib/Config.h"
#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/conn/Options.h"
#include "quarnLib/conn/caFile.h"

namespace edge {

void setupConnectionOptions(const quarn::file::Path& dataFolder) {
    const quarn::Quarn::LibApp* app = quarn::Quarn::LibApp::running();
    // Without a running LibApp the executable's folder is just an empty path.
    const quarn::file::Path exeFolder = app != nullptr ? app->runDir() : quarn::file::Path();
    quarn::conn::defaultOptions().setup(*config::auth::token, *config::net::host, *config::net::port,
                                        quarn::conn::readCAFile(dataFolder, exeFolder),
                                        *config::net::handshakeAttempts, *config::net::handshakeRetryDelay);
}

} // namespace edge
