#pragma once
// edge::EdgeLibService: the gateway's application object, one per process.
//
// It extends the service base class (console or systemd service) with what the
// gateway's programs share: the DICOM toolkit's start and end around the
// library's, the data folder ("--dataDir="), the strict or lenient load of
// config.json with its schema-version check, the "%DataDir%" macro, the private
// temporary folder, the service broker with the start, stop and shutdown wait of
// the configured services, the installation-time configuration and the control
// of the systemd unit. A program derives from it and supplies serviceRun and
// version (FerrowService/FerrowService.h).
//
// Log records name their target as (level, topic); such a record passes when
// either is enabled.

#include "edgeLib/service/Broker.h"
#include "quarnLib/async/ConditionMutex.h"
#include "quarnLib/async/internal/ExclusiveMutex.h"
#include "quarnLib/file/Path.h"
#include "quarnLib/plat/Signal.h"
#include "quarnLib/plat/service/QuarnLibService.h"
#include "quarnLib/plat/service/ServiceControlOptions.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/time/Duration.h"

#include <map>
#include <mutex>
#include <optional>

namespace edge {

/// The name of the private temporary folder inside the data folder.
inline constexpr quarn::string::StrView tempFolderName = "temp";
/// The name of the crash-report folder inside the data folder.
inline constexpr quarn::string::StrView crashDumpFolderName = "CrashDumps";
/// The cloud hosts of the installation modes. Placeholders under the reserved
/// ".invalid" domain: the deployment sets the real endpoint.
inline constexpr quarn::string::StrView developmentCloudHost = "dev.cloud.ferrow.invalid";
inline constexpr quarn::string::StrView productionCloudHost = "cloud.ferrow.invalid";
/// The shortest resource-report period; a shorter `resource_interval` is raised to it.
inline constexpr quarn::time::Duration minResourceInterval = std::chrono::seconds(1);

class EdgeLibService : public quarn::plat::QuarnLibService {
public:
    /// Records the object as the running host (see current()).
    EdgeLibService(int argc, const char* const* argv, quarn::string::StrView name);
    /// As above, with the services made by `factory` (tests pass stand-ins).
    EdgeLibService(int argc, const char* const* argv, quarn::string::StrView name,
                   service::Broker::Factory factory);
    ~EdgeLibService() override;

    /// The running host, or null.
    static EdgeLibService* current() noexcept;

    /// The library's start (LibApp::init), then the DICOM toolkit (its log
    /// adapter, codecs, no reverse host-name look-up). Throws what fails.
    void init() override;
    /// Logs "Deinitializing" (Info, App), stops the services, ends the toolkit
    /// (only when init started it, once) and the library. Safe to call again.
    void deinit() override;
    /// A reload request (SIGQUIT, or SIGHUP under --daemon) logs "Caught hup
    /// signal" (Info, App) and changes nothing; other signals are not handled here.
    void onSignal(quarn::plat::Signal signal) override;
    /// "%DataDir%" (any letter case) becomes the data folder's text, then the
    /// library's macros are expanded. A text without "%" comes back unchanged;
    /// before a data folder is established "%DataDir%" stays as it is.
    quarn::string::Str expandMacros(quarn::string::StrView text) const override;

    /// The value of "--dataDir=" (macros expanded) through setDataDir.
    const quarn::file::Path& loadDataDir(bool create);
    /// Checks and stores the data folder: InvalidParam "Missing argument
    /// --dataDir" for an empty path; "Unable to verify existence of path" when it
    /// cannot be examined and `create` is false (with `create` it is made, mode
    /// 0700, with its parents); "Invalid path for path (not dir)" for a non-folder.
    /// Logs "Established dataDir" (Info, App). A failure keeps the earlier value.
    const quarn::file::Path& setDataDir(quarn::file::Path path, bool create);
    /// The data folder; empty until setDataDir succeeds.
    const quarn::file::Path& dataDir() const noexcept { return dataDir_; }

    /// Loads `path` (default: config.json in the data folder) into the document.
    /// Strict: a missing file is NotFound "Missing configuration file", a
    /// `meta.version` other than 2 InvalidState "Configuration meta version
    /// mismatch". Lenient: a missing file keeps the in-memory values, an older
    /// version is migrated. At Debug logs "Config" with the document's values as
    /// fields, secrets "[FILTERED]".
    void loadConfig(bool lenient, std::optional<quarn::file::Path> path = std::nullopt);

    /// Makes the private temporary folder (tempFolderName in the data folder;
    /// mode 0700, owned by this process's user, not a link) and empties it.
    /// Needs the data folder. Throws what fails.
    const quarn::file::Path& prepareTempDir();
    /// The private temporary folder; empty until prepareTempDir succeeds. Services
    /// create their files in it exclusively.
    const quarn::file::Path& tempDir() const noexcept { return tempDir_; }

    /// Starts the configured services (Broker::init) unless they run; logs
    /// "Starting services" (Info, App). A failing service's error is thrown, and
    /// then no service runs.
    virtual void startServices();
    /// Stops the running services (Broker::deinit), logging "Stopping services"
    /// (Info, App); nothing when none runs.
    virtual void stopServices() noexcept;
    /// Whether the services run.
    bool servicesRunning();

    /// Ends a running or later waitForShutdown; the wait then requests the global stop.
    void triggerShutdown() noexcept;
    /// Waits until a stop is requested (the calling thread's stop token or the
    /// global stop: "Stop requested") or triggerShutdown ("Shutdown triggered", at
    /// Warn). With `logResources`, logs "Current resource usage" (Info, App) with the
    /// process figures at the start and after every `resource_interval` (at least
    /// minResourceInterval: a shorter value is taken as that, with a Warn).
    void waitForShutdown(bool logResources) noexcept;

    /// The installation-time configuration: loads config.json leniently, stamps
    /// `meta.version` 2, applies the mode ("dev…": development cloud host and level
    /// Debug; "prod…": production host and Info; letters in any case; empty: both
    /// back to their initial values) and writes config.json atomically (mode 0600).
    /// Any other mode is InvalidParam "Invalid config mode: <mode> supported modes:
    /// production development", thrown before anything is written.
    void install(const quarn::string::Str& mode);

    /// Installs the systemd unit `name` running this program with "--daemon
    /// --dataDir=<data folder>" (an earlier unit of the name is removed first),
    /// makes the crash-report folder and enables crash reports into it, and with
    /// `start` starts the unit. A failure after the unit exists logs "Failed to
    /// enable install", removes the unit and the crash-report setting again and is
    /// thrown. ElevationRequired (70) unless root.
    void installPlatformService(quarn::string::StrView name, quarn::string::StrView displayName,
                                quarn::string::StrView description, bool start);
    /// Starts the unit and waits until it runs; a running unit is success.
    void startPlatformService(quarn::string::StrView name);
    /// Stops the unit and waits until it has stopped; the unit's own processes that
    /// outlast the wait are killed. Other processes of the program are never touched.
    void stopPlatformService(quarn::string::StrView name);
    /// Removes the unit (stopping it first; only the unit's own processes are
    /// killed) and the crash-report setting. A unit that is not installed is
    /// success. While the unit file stays it tries again, a second apart, at most
    /// uninstallAttempts times, then throws the last failure; logs "Uninstalled
    /// service after <n> attempt(s)". ElevationRequired (70) unless root.
    void uninstallPlatformService(quarn::string::StrView name);

    /// Gives the device its identity with the cloud service. A configured
    /// `auth.token` logs "Already registered" (Debug) and nothing else happens.
    /// Otherwise a new token (32 lower-case hexadecimal digits from the system's
    /// random source, never logged) goes into the document, the cloud link is set up
    /// (prepareCloudLink; its failure is thrown at once) and the registration
    /// heartbeat is sent, at most registrationAttempts times, a second apart after
    /// each failure. Success saves config.json (the token stored protected) and logs
    /// "Successfully registered token after <n> attemps(s)" (Info, App); after the
    /// last failure the token is removed from the document again, "Failed to register
    /// token after 3 attempt(s)" is logged at Error and the last error is thrown.
    virtual void registerAuthToken();

    /// How often registerAuthToken sends the heartbeat.
    static constexpr int registrationAttempts = 3;

    /// How often uninstallPlatformService tries.
    static constexpr int uninstallAttempts = 5;

    /// Where the unit files and systemctl are, and who counts as elevated. Tests
    /// point it at a folder and a stand-in of their own.
    quarn::plat::ServiceControlOptions serviceControl;

protected:
    /// Sets the process-wide connection options up from the configuration (cloud
    /// host and port, handshake, token, CA file: setupConnectionOptions).
    virtual void prepareCloudLink();
    /// Sends one registration heartbeat with `params` (the connection adds fqdn, os
    /// and version) and reads its reply; throws what fails. Tests replace it.
    virtual void sendRegistrationHeartbeat(const std::map<quarn::string::Str, quarn::string::Str>& params);

private:
    /// Writes the stored form of the document to config.json in the data folder.
    void saveConfig() const;
    void logConfig() const;

    quarn::async::internal::ExclusiveMutex<std::recursive_timed_mutex> serviceLock_;
    service::Broker broker_;
    quarn::file::Path dataDir_;
    quarn::file::Path tempDir_;
    quarn::async::ConditionMutex shutdownCondition_;
    bool shutdownTriggered_ = false;
    bool toolkitStarted_ = false;
    EdgeLibService* previous_ = nullptr;
};

/// The exit status for an error that ended the program: a code of the library's
/// category in 1 to 75 is the status itself; any other failure is
/// foreignFailureStatus. (An error without a code is no failure and gives 0;
/// callers treat that as a fault of their own.)
int exitStatusFor(const quarn::Error& error) noexcept;

/// The exit status of a failure whose code is not one of the library's: distinct
/// from 0, from 1 (the kill cord's and the fast exit's) and from every library code.
inline constexpr int foreignFailureStatus = 99;

} // namespace edge
