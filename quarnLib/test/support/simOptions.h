#pragma once
// Points the cloud link's options at a simulated cloud (CloudSim.h): the
// simulator's test CA from its data folder, the pre-shared key of its key file,
// and a token and port of the test's choosing (by default "sim-token" and the
// simulator's own port; a port nothing listens on gives a cloud that is down).
//
//     quarn::test::CloudSim sim;
//     ASSERT_TRUE(quarn::test::pointAtSim(quarn::conn::defaultOptions(), sim));
//
// The process-wide options are not for change while connections use them: set
// them before the service under test starts.

#include "quarnLib/conn/Options.h"
#include "quarnLib/conn/caFile.h"
#include "quarnLib/crypto/legacy/keyFile.h"
#include "quarnLib/test/support/CloudSim.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quarn::test {

/// How a test's cloud link reaches the simulator.
struct SimOptions {
    std::string token = "sim-token";
    /// Empty: the simulator's own port.
    std::optional<std::uint16_t> port = std::nullopt;
    std::uint64_t handshakeAttempts = 1;
    time::Duration handshakeDelay{};
};

/// Sets `options` up for `sim`; a failure names the key file's error.
inline ::testing::AssertionResult pointAtSim(conn::DefaultOptions& options, const CloudSim& sim,
                                             const SimOptions& how = {}) {
    options.setup(how.token, "127.0.0.1", how.port.value_or(sim.port()),
                  conn::readCAFile(sim.dataFolder().string(), "/nonexistent"), how.handshakeAttempts,
                  how.handshakeDelay);
    auto keys = crypto::legacy::loadCloudKeys(sim.dataFolder());
    if (!keys.hasValue()) return ::testing::AssertionFailure() << keys.error().what();
    options.setupPSK(*keys);
    return ::testing::AssertionSuccess();
}

} // namespace quarn::test
