// The installation side of edge::EdgeLibService: the installation-time
// configuration and the control of the systemd unit.
#include "edgeLib/Config.h"
#include "edgeLib/EdgeLibService.h"
#include "edgeLib/hostLogTargets.h"
#include "quarnLib/Quarn/Config.h"
#include "quarnLib/async/currentThread.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/error/ignore.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/plat/crashReport.h"
#include "quarnLib/plat/systemError.h"
#include "quarnLib/plat/service/serviceControl.h"
#include "quarnLib/plat/service/unitFile.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <exception>
#include <filesystem>

namespace edge {

namespace {

using quarn::string::Str;
using quarn::string::StrView;
namespace log = quarn::log;


// The isElevated hook decides when one is set; otherwise the process needs an effective user id of
// 0, that of root.
bool elevated(const quarn::plat::ServiceControlOptions& options) {
    return options.isElevated ? options.isElevated() : ::geteuid() == 0;
}

// Installing and removing the unit both call this first, so without the rights they throw before
// anything is changed.
void requireElevation(const quarn::plat::ServiceControlOptions& options) {
    if (!elevated(options))
        throw quarn::makeError(quarn::error::Code::ElevationRequired, "Must be root to control the service");
}

} // namespace

// install and registerAuthToken change configuration values in memory and make them last by
// calling this afterwards.
void EdgeLibService::saveConfig() const { quarn::conf::save((dataDir_ / "config.json").fsPath()); }

void EdgeLibService::install(const Str& mode) {
    // The mode is checked before anything is loaded or written.
    const bool development = !mode.empty() && quarn::string::startsWith(mode, "dev", false);
    // A prefix is enough: "dev" and "development" both choose development, while "staging" matches
    // neither and is refused below. An empty mode is valid and selects the initial values.
    const bool production = !development && !mode.empty() && quarn::string::startsWith(mode, "prod", false);
    if (!mode.empty() && !development && !production)
        throw quarn::makeError(quarn::error::Code::InvalidParam,
                               quarn::toMessage("Invalid config mode:", mode, "supported modes:", "production",
                                                "development"));

    loadConfig(true);
    config::metaVersion.resetToInitial();
    using quarn::Quarn::config::logLevel;
    if (development || production) {
        const StrView host = development ? developmentCloudHost : productionCloudHost;
        const log::Level level = development ? log::Level::Debug : log::Level::Info;
        QUARN_LOG(hostLogTargets::info, development ? "Development config requested:" : "Production config requested:");
        QUARN_LOG(hostLogTargets::info, "   NetHost:", host);
        QUARN_LOG(hostLogTargets::info, "   LogLevel:", level);
        config::net::host = Str(host);
        logLevel = level;
    } else {
        // Without a mode both settings go back to their initial values, so the host and log level
        // of an earlier development install do not survive.
        config::net::host.resetToInitial();
        logLevel.resetToInitial();
    }

    saveConfig();
    // Where the service's crash reports will go.
    const quarn::file::Path crashDumps = dataDir_ / Str(crashDumpFolderName);
    // An existing folder is accepted, which lets install run again over the same data folder. Its
    // permissions then stay as they are, since 0700 applies only to a folder made here.
    if (::mkdir(crashDumps.fsPath().c_str(), 0700) != 0 && errno != EEXIST)
        throw quarn::plat::makeSystemError(errno, quarn::toMessage("Failed make path", crashDumps));
    QUARN_LOG(log::Level::Info, "Installed configuration", quarn::conf::globalDoc().__render());
}

void EdgeLibService::installPlatformService(StrView name, StrView displayName, StrView description, bool start) {
    requireElevation(serviceControl);
    try {
        // An older unit of this name goes first. That call retries with a one-second sleep between
        // attempts, so a unit that will not go away delays the install.
        uninstallPlatformService(name);
    } catch (const std::exception&) {
        // Nothing was there to remove, or it stays for the install to report.
    }

    // The unit runs from the same data folder whatever the installer's working folder.
    const quarn::file::Path dataFolder(std::filesystem::absolute(dataDir_.fsPath()).lexically_normal());
    const quarn::file::Path executable(std::filesystem::absolute(runPath()).lexically_normal());
    const std::vector<Str> arguments{"--daemon", "--dataDir=" + dataFolder.toGenericUtf8()};
    // systemd shows a unit by its Description: that is the service's description;
    // the display name heads the unit file as its comment.
    quarn::plat::installService(name, description, displayName, executable, arguments,
                                quarn::plat::ServiceStartType::Auto, {}, serviceControl)
        .throwIfError();

    // From here on the unit is installed, so a failure to enable crash reports or to start the
    // service must take it away again. The catch block undoes both steps and passes the failure
    // on.
    try {
        quarn::plat::enableCrashReporting(binaryName(), dataDir_ / Str(crashDumpFolderName)).throwIfError();
        if (start) startPlatformService(name);
    } catch (const std::exception& e) {
        QUARN_LOG(log::Level::Error, "Failed to enable install",
                  quarn::Error::fromStdException(e, std::nullopt, std::source_location::current()));
        quarn::ignore(quarn::plat::disableCrashReporting(binaryName()), "the install's error is the one to report");
        // uninstallService is called directly, not through uninstallPlatformService, whose retries
        // could end in an exception of their own and replace the one being handled.
        quarn::ignore(quarn::plat::uninstallService(name, std::nullopt, serviceControl),
                      "the install's error is the one to report");
        throw;
    }
}

// A failed start comes out as an exception, which installPlatformService relies on to roll back.
void EdgeLibService::startPlatformService(StrView name) {
    quarn::plat::startService(name, serviceControl).throwIfError();
}

void EdgeLibService::stopPlatformService(StrView name) {
    // With the executable given, the unit's own processes that outlast the stop are
    // killed; another copy of the program, started by hand, is left alone.
    quarn::plat::stopService(name, quarn::file::Path(runPath()), serviceControl).throwIfError();
}

void EdgeLibService::uninstallPlatformService(StrView name) {
    requireElevation(serviceControl);
    const quarn::file::Path unitFile = serviceControl.unitFolder / (Str(name) + ".service");
    int attempt = 0;
    quarn::Error last(std::source_location::current());
    // Success is judged by whether the unit file is gone, not by the result of uninstallService.
    // An error with no file left ends the loop normally, and a reported success with the file
    // still there leads to another attempt.
    for (;;) {
        ++attempt;
        last = quarn::plat::uninstallService(name, quarn::file::Path(runPath()), serviceControl);
        quarn::ignore(quarn::plat::disableCrashReporting(binaryName()), "reports may already be off");
        std::error_code ec;
        // symlink_status looks at the link itself, so a dangling link still counts as installed.
        // When the status cannot be determined the type is not not_found either, and the unit is
        // taken to be still there.
        const bool stays = std::filesystem::symlink_status(unitFile.fsPath(), ec).type() !=
                           std::filesystem::file_type::not_found;
        if (!stays) break;
        // The limit is tested before the sleep: with a limit of 3 there would be three removals
        // and two one-second waits, with no wait after the last.
        if (attempt >= uninstallAttempts) {
            QUARN_LOG(log::Level::Error, "Failed to uninstall service after", attempt, "attempt(s)", last);
            // The last removal's own error is the more exact one. The general error below covers a
            // removal that reported success although the file remains.
            if (last.failed()) throw last;
            throw quarn::makeError(quarn::error::Code::ServiceControl,
                                   quarn::toMessage("Service unit still installed", unitFile));
        }
        QUARN_LOG(hostLogTargets::info, "Service still installed", name, last);
        quarn::async::sleepFor(std::chrono::seconds(1));
    }
    QUARN_LOG(hostLogTargets::info, "Uninstalled service after", attempt, "attempt(s)");
}

} // namespace edge
