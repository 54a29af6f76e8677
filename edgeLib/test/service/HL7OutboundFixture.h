#pragma once
// The shared ground of the outbound HL7 service tests: the simulated cloud, with
// the process-wide connection options pointed at it, messages queued there for
// the services, the cloud's record of polls and confirmations, and the records
// the services wrote.

#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/conn/Options.h"
#include "quarnLib/conn/caFile.h"
#include "quarnLib/crypto/legacy/keyFile.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/test/support/CloudSim.h"
#include "quarnLib/test/support/simOptions.h"
#include "quarnLib/test/support/TempFolder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace edge::test {

/// Waits (bounded, in real time) until `pred` holds.
inline bool waitForOutbound(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class HL7OutboundFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        ASSERT_TRUE(sim_.ok());
        ASSERT_TRUE(quarn::test::pointAtSim(quarn::conn::defaultOptions(), sim_));
        quarn::log::setTopic(quarn::log::Topic::HL7Outbound, true);
        quarn::log::options().level = quarn::log::Level::Debug;
    }
    void TearDown() override { quarn::conf::globalDoc().loadJson(nullptr); }

    /// Settings of `service` with quick polls and retries, `extra` merged in, and
    /// the other sections of `others`.
    static void configure(const std::string& service, const nlohmann::json& extra, nlohmann::json others = {}) {
        nlohmann::json values = {
            {"min_check_interval", "100ms"}, {"max_check_interval", "200ms"}, {"local_retry_interval", "50ms"}};
        values.merge_patch(extra);
        if (!others.is_object()) others = nlohmann::json::object();
        others["services"] = {{service, values}};
        quarn::conf::globalDoc().loadJson(others);
    }

    /// Queues one message at the cloud.
    void push(const nlohmann::json& id, const std::string& text) {
        sim_.control({{"cmd", "push"}, {"queue", "outbound_hl7"}, {"item", {{"id", id}, {"outbound_message", text}}}});
    }

    /// The request lines of the cloud's finished connections of `verb`, once
    /// every connection it took so far has ended (CloudSim::settled: a service
    /// logs the cloud's answer before the cloud's record of it is finished).
    std::vector<std::string> lines(const std::string& verb) {
        std::vector<std::string> found;
        EXPECT_TRUE(sim_.settled());
        const nlohmann::json reply = sim_.control({{"cmd", "received"}});
        for (const auto& r : reply["received"])
            if (r["verb"] == verb && r["result"] != "open") found.push_back(r["line"]);
        return found;
    }
    /// The confirmations the cloud accepted, once every connection it took so
    /// far has ended.
    std::vector<std::string> confirmations() {
        std::vector<std::string> found;
        EXPECT_TRUE(sim_.settled());
        const nlohmann::json reply = sim_.control({{"cmd", "received"}});
        for (const auto& r : reply["received"])
            if (r["verb"] == "confirm_hl7" && r["result"] == "ok") found.push_back(r["line"]);
        return found;
    }

    /// The records whose message begins with `prefix`.
    std::vector<quarn::test::Record> logged(const std::string& prefix) const {
        std::vector<quarn::test::Record> found;
        for (auto& r : capture_.records())
            if (r.message.starts_with(prefix)) found.push_back(r);
        return found;
    }
    bool loggedCount(const std::string& prefix, std::size_t count) const { return logged(prefix).size() >= count; }

    const char* argv_[1] = {"/opt/ferrow/bin/edge-tests"};
    quarn::Quarn::LibApp app_{"Ferrow", 1, argv_}; // configuration texts expand through it
    quarn::test::TempFolder dir_;
    quarn::test::CloudSim sim_;
    quarn::test::ScopedCapture capture_;
};

} // namespace edge::test
