// The gateway's half of the pre-shared key against the simulated cloud's: both
// read the same key file, and the key the gateway derives for a token is the
// one the cloud expects. Also the simulator's control channel as tests use it.

#include "quarnLib/conn/derivePSK.h"
#include "quarnLib/crypto/legacy/keyFile.h"

#include "quarnLib/test/support/CloudSim.h"
#include "quarnLib/test/support/ErrorMatchers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string toHex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

TEST(CloudSim, GatewayAndCloudDeriveTheSameKeyFromTheSameKeyFile) {
    quarn::test::CloudSim sim;
    ASSERT_TRUE(sim.ok());
    const auto keys = quarn::crypto::legacy::loadCloudKeys(sim.dataFolder());
    ASSERT_THAT(keys, quarn::test::IsOk());
    EXPECT_EQ(keys->pskSecret.reveal(), quarn::test::CloudSim::pskSecret);
    for (const std::string token : {"", "T", "0123456789abcdef0123456789abcdef", "a token with blanks"}) {
        SCOPED_TRACE(token);
        const std::string psk = quarn::conn::derivePSK(token, keys->pskSecret.reveal(), keys->des);
        EXPECT_EQ(toHex(psk), sim.control({{"cmd", "psk"}, {"token", token}})["psk_hex"]);
    }
}

TEST(CloudSim, ControlChannelPreloadsAndReadsBack) {
    quarn::test::CloudSim sim;
    ASSERT_TRUE(sim.ok());
    EXPECT_NE(sim.port(), 0);
    EXPECT_NE(sim.pskPort(), 0);
    sim.control({{"cmd", "push"}, {"queue", "downlink"}, {"item", {{"id", 1}, {"uri", "u"}, {"path", "p"}}}});
    sim.control({{"cmd", "push"}, {"queue", "external"}, {"item", "12|AE1|uri"}});
    const auto queues = sim.control({{"cmd", "queues"}})["queues"];
    EXPECT_EQ(queues["downlink"], 1);
    EXPECT_EQ(queues["external"], 1);
    EXPECT_EQ(queues["outbound_hl7"], 0);
    EXPECT_FALSE(sim.tryControl({{"cmd", "push"}, {"queue", "nowhere"}, {"item", 1}})["ok"]);
    EXPECT_TRUE(sim.received(0).empty());
}

} // namespace
