// The command-line actions of the service program (FerrowService::processCommandline).
#include "FerrowService/FerrowService.h"
#include "quarnLib/Quarn/Config.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/log/writeMessage.h"

#include <algorithm>
#include <vector>

namespace edge {

namespace log = quarn::log;

bool FerrowService::processCommandline() {
    // Only the last branch of the first group clears this, and the second group can set it again:
    // "--enable-debug" alone still returns true.
    bool acted = true;
    if (hasArg("--install")) {
        loadDataDir(true);
        install(findArgumentValue("--config.mode=", "", false));
        // The unit starts only once the device has its token: a service started
        // before registration would run without one.
        if (hasArg("--service")) installPlatformService(platformServiceName, platformServiceDisplayName, platformServiceDescription, false);
        // If registration throws, the start below is skipped and the unit is left installed but
        // not started.
        if (hasArg("--register")) registerAuthToken();
        if (hasArg("--service")) startPlatformService(platformServiceName);
    } else if (hasArg("--uninstall")) {
        uninstallPlatformService(platformServiceName);
    } else if (hasArg("--start")) {
        startPlatformService(platformServiceName);
    } else if (hasArg("--stop")) {
        stopPlatformService(platformServiceName);
    } else if (hasArg("--restart")) {
        stopPlatformService(platformServiceName);
        startPlatformService(platformServiceName);
    } else if (hasArg("--check-network")) {
        checkNetwork();
    } else {
        acted = false;
    }

    if (hasArg("--enable-debug")) {
        switchDiagnosticTracing(true);
        acted = true;
    } else if (hasArg("--disable-debug")) {
        switchDiagnosticTracing(false);
        acted = true;
    }
    return acted;
}

void FerrowService::switchDiagnosticTracing(bool enable) {
    using quarn::Quarn::config::logLevel;
    using quarn::Quarn::config::logTopics;

    const quarn::file::Path& data = loadDataDir(false);
    QUARN_LOG(log::Level::Info, enable ? "Enabling diagnostic tracing" : "Disabling diagnostic tracing");
    const bool service = hasArg("--service");
    // Stopped before the file is read and rewritten; the start at the end then makes the service
    // read the new settings.
    if (service) stopPlatformService(platformServiceName);
    loadConfig(false);

    // Works on a copy of the configured topics, so those other than the two HL7 ones are kept when
    // it is assigned back.
    std::vector<log::Topic> topics = *logTopics;
    for (const log::Topic topic : {log::Topic::HL7Inbound, log::Topic::HL7Outbound}) {
        if (enable) {
            // The check keeps a repeated enable from adding duplicates: a list with only
            // HL7Inbound gains just HL7Outbound. Erasing a topic that is absent does nothing.
            if (std::find(topics.begin(), topics.end(), topic) == topics.end()) topics.push_back(topic);
        } else {
            std::erase(topics, topic);
        }
    }
    logTopics = topics;
    // Disabling returns the level to its initial value, not to the one in force before tracing was
    // enabled.
    if (enable)
        logLevel = log::Level::Debug;
    else
        logLevel.resetToInitial();
    // The assignments above change only the values in memory; this writes them to the file.
    quarn::conf::save((data / "config.json").fsPath());

    // Starts the unit whether or not it was running before.
    if (service) startPlatformService(platformServiceName);
}

} // namespace edge
