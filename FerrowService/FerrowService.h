#pragma once
// edge::FerrowService: the service program's application object.
//
// The process entry (FerrowService/main.cpp) makes one, answers "--help", then
// runs init and run and always deinit; an error that escapes becomes the exit
// status through exitException:
//
//   0                          --help, --version, a command-line action, a normal end
//   the library code (1..75)   an error of the library's category, e.g. 20 for a
//                              missing "--dataDir=", 32 for a missing config.json
//   foreignFailureStatus (99)  any other failure (a system or foreign code)
//
// The body (serviceRun) runs a command-line action when one is given (see
// processCommandline); otherwise it establishes the data folder, loads
// config.json strictly, sets the cloud connection options up (server_ca.crt),
// makes logs/Ferrow.log the log file unless one is configured, enables crash reports into CrashDumps, prepares the private
// temporary folder, reads the cloud key file and hands its pre-shared-key secret
// to the connection options, starts the configured services and
// waits for the stop.

#include "edgeLib/EdgeLibService.h"
#include "quarnLib/crypto/legacy/keyFile.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/string/Str.h"

#include <optional>

namespace edge {

/// The systemd identity of the service program.
inline constexpr quarn::string::StrView platformServiceName = "Solvane_Ferrow";
inline constexpr quarn::string::StrView platformServiceDisplayName = "Solvane Ferrow";
inline constexpr quarn::string::StrView platformServiceDescription = "Quarn Duzaviz Ferrow Service";

class FerrowService : public EdgeLibService {
public:
    /// The application name is "Ferrow" (the banner, the FERROW_ prefix of
    /// environment overrides).
    FerrowService(int argc, const char* const* argv);
    /// As above, with the services made by `factory` (tests pass stand-ins).
    FerrowService(int argc, const char* const* argv, service::Broker::Factory factory);

    /// "4.3.3.493".
    quarn::string::Str version() const override;

    /// The program's body in console and daemon mode: 0, or a thrown quarn::Error.
    int serviceRun() override;

    /// Logs "Unexpected exit due to error:" with the error at Fatal and returns
    /// exitStatusFor(error). An error without a code is fatal ("Failed to
    /// evaluate exitCode != 0 exited due to error with 0 code value").
    int exitException(const quarn::Error& error) noexcept override;

    /// Runs the command-line action, if any; true when one ran.
    ///
    /// First group, the first switch present wins: "--install" (data folder made
    /// when missing, install with "--config.mode="; with "--service" the unit is
    /// installed without starting, with "--register" the device is registered,
    /// then with "--service" the unit is started), "--uninstall", "--start",
    /// "--stop", "--restart", "--check-network". Second group, after the first in
    /// every case: "--enable-debug" (or else "--disable-debug") switches the HL7
    /// topics and the Debug level on (off) in config.json, stopping and starting
    /// the unit around the change with "--service". Errors are thrown.
    bool processCommandline();

    /// "--check-network": loads the configuration (strictly), sets the connection
    /// options up and probes the cloud endpoint (connect, "!COMMAND", "OK"). Logs
    /// "Successfully connected to <host>:<port> latency: <time>", or "Failed err:
    /// <error>" and throws that error: a failed probe never exits with 0. Needs
    /// neither the key file nor any service.
    virtual void checkNetwork();

    /// The cloud key file read at start (the pre-shared-key secret and the DES
    /// keys), for the connection options; empty before serviceRun read it.
    const std::optional<quarn::crypto::legacy::CloudKeys>& cloudKeys() const noexcept { return cloudKeys_; }

private:
    void switchDiagnosticTracing(bool enable);

    std::optional<quarn::crypto::legacy::CloudKeys> cloudKeys_;
};

} // namespace edge
