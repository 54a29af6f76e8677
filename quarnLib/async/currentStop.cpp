#include "quarnLib/async/currentStop.h"

#include "quarnLib/async/Thread.h"
#include "quarnLib/async/currentThread.h"

namespace quarn::async {

bool currentStopWanted() noexcept {
    if (internal::currentThreadOrNull() == nullptr) return globalStopSource().stop_requested();
    return stopRequested();
}

bool bindCurrentStops(StopWake& wake) noexcept {
    if (!wake.bind(globalStopSource().get_token())) return false;
    if (internal::currentThreadOrNull() == nullptr) return true;
    return wake.bind(currentStopToken()) && wake.bind(internal::getCurrentThread().stopToken());
}

} // namespace quarn::async
