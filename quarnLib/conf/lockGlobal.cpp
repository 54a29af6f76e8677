#include "quarnLib/conf/lockGlobal.h"

namespace quarn::conf {

GlobalMutex& globalMutex() noexcept {
    // Never destroyed: destructors of other statics may still log at exit.
    static GlobalMutex* const m = new GlobalMutex;
    return *m;
}

GlobalLock lockGlobal(const std::source_location& location) { return globalMutex().lockAt(location); }

} // namespace quarn::conf
