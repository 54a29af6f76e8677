// Device registration of edge::EdgeLibService.
#include "edgeLib/Config.h"
#include "edgeLib/EdgeLibService.h"
#include "edgeLib/connectionOptions.h"
#include "edgeLib/newAuthTokenScope.h"
#include "quarnLib/conn/Connection.h"
#include "quarnLib/conn/Options.h"
#include "quarnLib/net/QueryParams.h"
#include "quarnLib/net/Timeouts.h"
#include "quarnLib/async/currentThread.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/log/writeMessage.h"

#include <chrono>
#include <exception>
#include <source_location>

namespace edge {

namespace log = quarn::log;
using quarn::string::Str;

void EdgeLibService::registerAuthToken() {
    // A stored token means the device is registered, so a repeated call returns without contacting
    // the cloud.
    if (!(*config::auth::token).empty()) {
        QUARN_LOG(log::Level::Debug, "Already registered");
        return;
    }
    // Removed from the document again unless the registration is saved.
    auto token = newAuthTokenScope();
    QUARN_LOG(log::Level::Debug, "Registering new auth token");
    // Has to follow newAuthTokenScope: the connection options are filled from auth.token, which
    // was empty until then.
    prepareCloudLink();

    quarn::Error result(std::source_location::current());
    int attempt = 1;
    for (; attempt <= registrationAttempts; ++attempt) {
        try {
            sendRegistrationHeartbeat({{"embedded_type", *config::auth::embeddedType}});
            // Clears the error of an earlier attempt. Without this, failing twice and succeeding
            // on the third try would still throw below.
            result = quarn::Error(std::source_location::current());
            break;
        } catch (const std::exception& e) {
            result = quarn::Error::fromStdException(e, std::nullopt, std::source_location::current());
            quarn::async::sleepFor(std::chrono::seconds(1));
        }
    }
    if (result.failed()) {
        QUARN_LOG(log::Level::Error, "Failed to register token after", registrationAttempts, "attempt(s)", result);
        // The token scope is still armed here, so leaving by this exception takes the new token
        // out of the configuration.
        throw result;
    }
    // Saving comes before the release so that a failed save also removes the token; otherwise
    // memory would keep one that was never saved.
    saveConfig();
    token.release();
    QUARN_LOG(std::pair(log::Level::Info, log::Topic::App), "Successfully registered token after", attempt,
              "attemps(s)");
}

void EdgeLibService::prepareCloudLink() { setupConnectionOptions(dataDir_); }

void EdgeLibService::sendRegistrationHeartbeat(const std::map<Str, Str>& params) {
    // Each call builds its own connection, so a retry does not reuse the one that failed.
    quarn::conn::Connection connection(quarn::conn::defaultOptions(),
                                       quarn::fromConf<quarn::net::Timeouts>().value());
    static_cast<void>(connection.heartbeat(quarn::net::QueryParams(params)));
}

} // namespace edge
