#pragma once
// The cloud link of a test, pointed at a fresh simulated cloud: options set up
// from the simulator's data folder (its CA and key file) and connections with
// generous timeouts.

#include "quarnLib/conn/Connection.h"
#include "quarnLib/conn/Options.h"
#include "quarnLib/conn/caFile.h"
#include "quarnLib/crypto/legacy/keyFile.h"

#include "quarnLib/test/support/CloudSim.h"
#include "quarnLib/test/support/simOptions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace quarn::test {

class SimLink {
public:
    explicit SimLink(const std::string& token = "T", std::uint64_t attempts = 1,
                     time::Duration delay = time::Duration()) {
        if (!sim.ok()) return;
        const auto pointed =
            pointAtSim(options, sim, {.token = token, .handshakeAttempts = attempts, .handshakeDelay = delay});
        if (!pointed) {
            ADD_FAILURE() << pointed.message();
            return;
        }
        ready_ = true;
    }

    bool ok() const { return ready_; }

    conn::Connection connection() {
        using namespace std::chrono_literals;
        return conn::Connection(options, net::Timeouts{10s, 30s, 30s});
    }

    /// The only connection record of the simulator, after it ended.
    nlohmann::json last() {
        const nlohmann::json all = sim.received(1);
        return all.empty() ? nlohmann::json() : all.back();
    }

    CloudSim sim;
    conn::DefaultOptions options;

private:
    bool ready_ = false;
};

} // namespace quarn::test
