/*
 * Runs the service program from its arguments to shutdown and turns an escaping error into an exit
 * status. A command-line action, if given, takes the place of the normal run. Otherwise the data
 * folder and configuration come first, because the log path, crash reports and keys depend on
 * them, and the services start last. The network probe repeats just the first steps and shares the
 * process-wide connection options with the normal run.
 */
#include "FerrowService/FerrowService.h"

#include "edgeLib/connectionOptions.h"
#include "quarnLib/Quarn/Config.h"
#include "quarnLib/conn/Connection.h"
#include "quarnLib/conn/Options.h"
#include "quarnLib/net/Timeouts.h"
#include "quarnLib/string/toString.h"

#include <fmt/format.h>
#include "quarnLib/error/Code.h"
#include "quarnLib/error/fatality.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/plat/crashReport.h"
#include "quarnLib/string/toMessage.h"

#include <source_location>
#include <utility>

namespace edge {

namespace log = quarn::log;
using quarn::string::Str;

FerrowService::FerrowService(int argc, const char* const* argv) : EdgeLibService(argc, argv, "Ferrow") {}

FerrowService::FerrowService(int argc, const char* const* argv, service::Broker::Factory factory)
    : EdgeLibService(argc, argv, "Ferrow", std::move(factory)) {}

Str FerrowService::version() const { return "4.3.3.493"; }

int FerrowService::serviceRun() {
    if (processCommandline()) return 0;

    const quarn::file::Path& data = loadDataDir(false);
    QUARN_LOG(log::Level::Info, "Data dir", data);
    loadConfig(false);
    setupConnectionOptions(data);

    // The log file, unless the configuration or an override names one.
    using quarn::Quarn::config::logFilePath;
    // Asked only after loadConfig, since a configured path would not show before it. With a data
    // folder /srv/d the default is /srv/d/logs/Ferrow.log.
    if (!logFilePath.hasValue()) logFilePath = data / "logs" / "Ferrow.log";

    quarn::plat::enableCrashReporting(binaryName(), data / Str(crashDumpFolderName)).throwIfError();
    prepareTempDir();

    // The pre-shared-key secret and the DES keys: without a sound key file the
    // service does not start.
    auto keys = quarn::crypto::legacy::loadCloudKeys(data.fsPath());
    if (!keys.hasValue()) throw keys.error();
    // Kept in the member so that cloudKeys() can hand the keys out later. The secret goes into the
    // options before any service starts.
    cloudKeys_.emplace(std::move(keys.value()));
    quarn::conn::defaultOptions().setupPSK(*cloudKeys_);

    startServices();
    waitForShutdown(true);
    QUARN_LOG(log::Level::Info, "Exiting");
    return 0;
}

int FerrowService::exitException(const quarn::Error& error) noexcept {
    // Logged first, so the error is on record even when the zero check below turns fatal.
    QUARN_LOG(log::Level::Fatal, "Unexpected exit due to error:", error);
    const int status = exitStatusFor(error);
    // A status of 0 would report success to whoever started the program, so an error that maps to
    // 0 is itself treated as a failure.
    if (status == 0)
        quarn::error::fatality(
            quarn::toMessage("Failed to evaluate", "exitCode != 0", "exited due to error with 0 code value"),
            std::source_location::current());
    return status;
}

void FerrowService::checkNetwork() {
    // processCommandline calls this before serviceRun has loaded anything, so the folder,
    // configuration and options are set up here.
    const quarn::file::Path& data = loadDataDir(false);
    loadConfig(false);
    setupConnectionOptions(data);
    const auto& options = quarn::conn::defaultOptions();
    QUARN_LOG(log::Level::Info, fmt::format("Checking network to receiving at: {}:{}", options.host(), options.port()));
    // The timeouts come from the configuration, so this too has to follow loadConfig.
    quarn::conn::Connection connection(options, quarn::fromConf<quarn::net::Timeouts>().value());
    const auto latency = connection.checkNetwork();
    if (latency.hasValue()) {
        QUARN_LOG(log::Level::Info, fmt::format("Successfully connected to {}:{} latency: {}", options.host(),
                                                options.port(), quarn::toString(latency.value())));
        return;
    }
    QUARN_LOG(log::Level::Info, fmt::format("Failed err: {}", latency.error().what()));
    // A failed probe ends the program with the probe's error, never with 0.
    throw latency.error();
}

} // namespace edge
