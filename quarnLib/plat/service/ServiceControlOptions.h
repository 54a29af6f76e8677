#pragma once
// quarn::plat::ServiceControlOptions: where the service control functions find
// the units and the service manager, and how they wait.

#include "quarnLib/file/Path.h"
#include "quarnLib/time/Duration.h"

#include <chrono>
#include <functional>

namespace quarn::plat {

struct ServiceControlOptions {
    /// The folder of the unit files.
    file::Path unitFolder{"/etc/systemd/system"};
    /// The service manager's control program, run by this path without a shell.
    file::Path systemctl{"/usr/bin/systemctl"};
    /// The pause between two state checks of start and stop.
    time::Duration checkInterval{std::chrono::seconds(1)};
    /// The longest wait for one run of the control program; it is then stopped.
    time::Duration commandTimeout{std::chrono::seconds(60)};
    /// Whether the process may control services; when empty, whether the
    /// effective user id is 0.
    std::function<bool()> isElevated;
};

} // namespace quarn::plat
