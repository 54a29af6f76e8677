#pragma once
// quarn::plat::ServiceState: the states of an installed service, as the service
// control functions read them and as a running service reports them.

#include "quarnLib/string/Str.h"

#include <cstdint>

namespace quarn::plat {

enum class ServiceState : std::uint32_t {
    /// No state could be read.
    Unknown = 0,
    Stopped = 1,
    StartPending = 2,
    StopPending = 3,
    Running = 4,
};

/// The state of a systemd ActiveState text: "active" Running; "activating" and
/// "reloading" StartPending; "deactivating" StopPending; "inactive" and "failed"
/// Stopped; anything else Unknown.
ServiceState serviceStateFromActiveState(string::StrView activeState) noexcept;

} // namespace quarn::plat
