#include "quarnLib/conf/lockGlobal.h"

namespace quarn::conf {

namespace {
std::recursive_mutex& globalMutex() {
    static std::recursive_mutex m;
    return m;
}
} // namespace

GlobalLock lockGlobal(const std::source_location&) { return GlobalLock(globalMutex()); }

} // namespace quarn::conf
