#pragma once
// Installing, starting, stopping and removing the program's system service.
//
// A service is the systemd unit "<name>.service" in the options' unit folder
// (see unitFile.h); it exists when its unit file exists. The service manager is
// driven through the options' systemctl program, started by absolute path with
// an argument list (daemon-reload, enable, start, stop, is-active, kill, disable).
//
// Every function first requires an elevated process (ElevationRequired), returns
// its outcome as an Error and never throws. Progress is logged at (Info,
// PlatService), which passes when either the level or the topic is on.
//
// Start and stop confirm the outcome by checking the unit's state (is-active)
// one check interval apart: a start makes at most 5 attempts, a stop at most 5
// passes, and each keeps checking while the unit is still activating or
// deactivating, at most 90 checks. Each run of systemctl is bounded by the
// options' command timeout.

#include "quarnLib/error/Error.h"
#include "quarnLib/file/Path.h"
#include "quarnLib/plat/service/ServiceControlOptions.h"
#include "quarnLib/string/Str.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace quarn::plat {

enum class ServiceStartType : std::uint32_t {
    /// Enabled: started with the system (WantedBy=multi-user.target).
    Auto = 2,
    /// Installed but started only on request.
    Demand = 3,
};

/// Writes the unit file (mode 0644, atomically), reloads the service manager and,
/// for Auto, enables the unit. Dependencies are unit names. The service runs as
/// root: there is no account and so no password to pass.
/// Errors: InvalidParam for a name that cannot name a unit and for the unit file
/// errors of makeUnitFile (quotes or control characters in the command line);
/// "OpenSCManager failed" when the unit folder or systemctl is missing;
/// "CreateService failed" when the unit file exists already (EEXIST; nothing is
/// changed), cannot be written, or systemctl refuses the reload or the enable
/// (the unit file then stays).
Error installService(string::StrView name, string::StrView displayName, string::StrView description,
                     const file::Path& executable, const std::vector<string::Str>& arguments,
                     ServiceStartType startType, const std::vector<string::Str>& dependencies,
                     const ServiceControlOptions& options = {}) noexcept;

/// Starts the unit and waits until it is active. A unit that is active already is
/// success at once. Errors: "OpenService failed" (ENOENT) without a unit file;
/// ServiceControl "Failed to start <name>" when systemctl refuses; ServiceStart
/// "Failed to verify running state of service <name> <state>" after 5 attempts.
Error startService(string::StrView name, const ServiceControlOptions& options = {}) noexcept;

/// Asks the unit to stop and waits until it is inactive. A unit that is not
/// running is success. With an executable given, the unit's processes that are
/// still running when the last pass begins are killed (SIGKILL to the unit's
/// own processes only: other processes of the same program are never touched);
/// a failure there is logged at (Warn, PlatService) as "Failed to force service
/// to stop". Errors: "OpenService failed"; ServiceControl with the name when
/// systemctl refuses; ServiceStop "Failed to verify stopped state of service
/// <name> <state>" after 5 passes.
Error stopService(string::StrView name, const std::optional<file::Path>& executable,
                  const ServiceControlOptions& options = {}) noexcept;

/// Stops the unit (with an executable given the stop's result is ignored, else a
/// failed stop is returned), disables it, removes its unit file and reloads the
/// service manager. A missing unit file is success. Errors: ElevationRequired
/// "Must be admin to uninstall services"; "OpenSCManager failed"; "DeleteService
/// failed".
Error uninstallService(string::StrView name, const std::optional<file::Path>& executable,
                       const ServiceControlOptions& options = {}) noexcept;

} // namespace quarn::plat
