/*
 * Keeps one process-wide flag, which init() sets after deinit() has cleared an earlier start.
 */
#include "quarnLib/net/init.h"

#include <atomic>

namespace quarn::net {

namespace {
std::atomic<bool> started{false};
} // namespace

void init() noexcept {
    if (started.load()) deinit();
    started.store(true);
}

void deinit() noexcept { started.store(false); }

} // namespace quarn::net
