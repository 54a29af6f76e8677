/*
 * Copies the three timeouts between a net::Timeouts value and the configuration fields, one
 * function per direction, each inside guarded.
 */
#include "quarnLib/net/Timeouts.h"

#include "quarnLib/Quarn/Config.h"
#include "quarnLib/error/guard.h"

namespace quarn {

namespace config = Quarn::config;

template <>
ErrorOr<net::Timeouts> fromConf<net::Timeouts>() noexcept {
    return guarded([]() -> ErrorOr<net::Timeouts> {
        net::Timeouts timeouts;
        timeouts.connect = *config::netTimeoutsConnect;
        timeouts.read = *config::netTimeoutsRead;
        timeouts.write = *config::netTimeoutsWrite;
        return timeouts;
    });
}

Error toConf(const net::Timeouts& timeouts) noexcept {
    return guarded([&] {
        // Set one after another with no rollback: if the second assignment throws, the first keeps
        // its new value.
        config::netTimeoutsConnect = timeouts.connect;
        config::netTimeoutsRead = timeouts.read;
        config::netTimeoutsWrite = timeouts.write;
    });
}

} // namespace quarn
