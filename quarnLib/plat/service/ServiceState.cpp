/*
 * Maps the word that systemctl is-active prints to a ServiceState by exact, case-sensitive
 * comparison; an empty or unfamiliar word becomes Unknown, which queryState treats as no reading.
 */
#include "quarnLib/plat/service/ServiceState.h"

namespace quarn::plat {

ServiceState serviceStateFromActiveState(string::StrView activeState) noexcept {
    if (activeState == "active") return ServiceState::Running;
    if (activeState == "activating" || activeState == "reloading") return ServiceState::StartPending;
    if (activeState == "deactivating") return ServiceState::StopPending;
    if (activeState == "inactive" || activeState == "failed") return ServiceState::Stopped;
    return ServiceState::Unknown;
}

} // namespace quarn::plat
