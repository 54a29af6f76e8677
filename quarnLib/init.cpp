/*
 * Runs the start-up steps in a fixed order and their teardown in reverse. A failed step is thrown
 * so that guarded ends the sequence and returns it as the Error.
 */
#include "quarnLib/init.h"

#include "quarnLib/async/global.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/log/init.h"
#include "quarnLib/net/init.h"
#include "quarnLib/plat/crashSignals.h"
#include "quarnLib/plat/signals.h"

#include <exception>
#include <optional>
#include <source_location>

namespace quarn {

namespace {
/// The default thread pool's size.
constexpr std::uint32_t defaultPoolThreads = 5;
} // namespace

Error init() noexcept {
    return guarded([&]() -> Error {
        if (Error e = plat::initCrashSignals(); e.failed()) throw e;
        log::init();
        if (Error e = async::init(defaultPoolThreads); e.failed()) throw e;
        if (Error e = plat::init(); e.failed()) throw e;
        net::init();
        return Error(std::source_location::current());
    });
}

// Keeps no record of how far init came: all five teardowns run each time, with the crash handlers
// last.
void deinit() noexcept {
    net::deinit();
    plat::deinitSignals();
    async::deinit();
    log::deinit();
    plat::deinitCrashSignals();
}

} // namespace quarn
