#pragma once
// The fixture of the HL7 service tests that talk to the simulated cloud service:
// one simulator per test suite (reset before each test), the process's cloud
// link pointed at it with its CA and keys, the HL7Inbound topic on, a capture of
// the records, a temporary folder, and what the simulator recorded of the
// inbound HL7 uploads.

#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/conn/Options.h"
#include "quarnLib/conn/caFile.h"
#include "quarnLib/crypto/legacy/keyFile.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/string/base64.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/test/support/CloudSim.h"
#include "quarnLib/test/support/simOptions.h"
#include "quarnLib/test/support/TempFolder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace edge::test {

/// The bytes of an upload record's body ("" when none was sent): the file the
/// simulator kept (after "keep_bodies"), else the record's own copy, which it
/// keeps for small bodies only.
inline std::string uploadBody(const nlohmann::json& record) {
    if (const std::string kept = record.value("body_path", ""); !kept.empty()) {
        std::ifstream in(kept, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::string text = record.value("body_b64", "");
    // The decoder reads the URL alphabet without padding.
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!text.empty() && text.back() == '=') text.pop_back();
    const auto bytes = quarn::string::base64Decode<quarn::string::Base64UrlUnpadded>(text);
    if (!bytes.hasValue()) return "<body not base64>";
    return {reinterpret_cast<const char*>(bytes->data()), static_cast<std::size_t>(bytes->size())};
}

/// The records of inbound HL7 requests among `records`, oldest first.
inline std::vector<nlohmann::json> inboundHL7Records(const nlohmann::json& records) {
    std::vector<nlohmann::json> found;
    for (const auto& r : records)
        if (r.value("verb", "") == "inbound_hl7") found.push_back(r);
    return found;
}

class HL7CloudTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sim_ = std::make_unique<quarn::test::CloudSim>("sim-token"); }
    static void TearDownTestSuite() { sim_.reset(); }

    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        ASSERT_TRUE(sim_->ok());
        sim_->control({{"cmd", "reset"}});
        ASSERT_TRUE(quarn::test::pointAtSim(quarn::conn::defaultOptions(), *sim_));
        quarn::log::options().enabledTopics[static_cast<std::size_t>(quarn::log::Topic::HL7Inbound)] = true;
    }
    void TearDown() override { quarn::conf::globalDoc().loadJson(nullptr); }

    /// Points the cloud link at `port` (the simulator's, or one nothing listens on).
    static void connectTo(std::uint16_t port) {
        EXPECT_TRUE(quarn::test::pointAtSim(quarn::conn::defaultOptions(), *sim_, {.port = port}));
    }

    /// The inbound HL7 uploads the simulator recorded so far.
    static std::vector<nlohmann::json> uploadsSoFar() {
        return inboundHL7Records(sim_->control({{"cmd", "received"}})["received"]);
    }

    /// Waits (up to 60 s) for a record whose message is `text`.
    std::optional<quarn::test::Record> waitForRecord(const std::string& text) {
        using namespace std::chrono_literals;
        for (int i = 0; i < 3000; ++i) {
            for (const auto& r : capture_.records())
                if (r.message == text) return r;
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    /// The number of records whose message begins with `text`.
    int countRecords(const std::string& text) const {
        int n = 0;
        for (const auto& r : capture_.records()) n += r.message.starts_with(text);
        return n;
    }

    const char* argv_[1] = {"/opt/ferrow/bin/edge-tests"};
    quarn::Quarn::LibApp app_{"Ferrow", 1, argv_}; // configuration texts expand through it
    static inline std::unique_ptr<quarn::test::CloudSim> sim_;
    quarn::test::ScopedCapture capture_;
    quarn::test::TempFolder dir_;
};

} // namespace edge::test
