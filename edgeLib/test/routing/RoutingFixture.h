#pragma once
// The routing services' test bed: the simulated cloud (one per test suite) with
// the gateway's connection options pointing at it, a scratch folder with a
// private temporary folder, quick check and retry intervals, and the readers of
// what the cloud was told (confirmations and failure reports by routing id).

#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/conn/Options.h"
#include "quarnLib/conn/caFile.h"
#include "quarnLib/crypto/legacy/keyFile.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/test/support/CloudSim.h"
#include "quarnLib/test/support/simOptions.h"
#include "quarnLib/test/support/TempFolder.h"
#include "quarnLib/test/support/fileContents.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace edge::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// Every entry below `folder`, relative to it, sorted; links are not followed.
inline std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        out.push_back(e.path().lexically_relative(folder).string());
    std::sort(out.begin(), out.end());
    return out;
}

class RoutingFixture : public ::testing::Test {
public:
    static void SetUpTestSuite() { sim_ = std::make_unique<quarn::test::CloudSim>(); }
    static void TearDownTestSuite() { sim_.reset(); }

protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        ASSERT_TRUE(sim_->ok());
        sim_->control({{"cmd", "reset"}});
        ASSERT_TRUE(quarn::test::pointAtSim(quarn::conn::defaultOptions(), *sim_));
        fs::create_directory(temp(), dir_.path());
        fs::permissions(temp(), fs::perms::owner_all);
    }
    void TearDown() override { quarn::conf::globalDoc().loadJson(nullptr); }

    /// The common settings of a routing section: quick checks, two attempts.
    static nlohmann::json quickSection(nlohmann::json section) {
        section["min_check_interval"] = "200ms";
        section["max_check_interval"] = "400ms";
        section["local_retry_interval"] = "100ms";
        section["max_attempts"] = 2;
        return section;
    }

    fs::path temp() const { return dir_.path() / "temp"; }

    /// Serves `file` under `uri`.
    void serve(const std::string& uri, const fs::path& file) {
        sim_->control({{"cmd", "file"}, {"uri", uri}, {"path", file.string()}});
    }

    /// The request lines the cloud received for `verb`, oldest first, once every
    /// connection it took so far has ended (CloudSim::settled: a service may be
    /// done with a request before the cloud's record of it is finished).
    std::vector<std::string> lines(const std::string& verb) {
        std::vector<std::string> out;
        EXPECT_TRUE(sim_->settled());
        const nlohmann::json reply = sim_->control({{"cmd", "received"}});
        for (const auto& r : reply["received"])
            if (r.value("verb", "") == verb && r.value("result", "") != "open") out.push_back(r.value("line", ""));
        return out;
    }

    /// The confirmation lines "sim-token|dDicom|id|<id>|~~" and failure reports
    /// ("<id>-<reason>"), waiting up to 60 s until there are `count` of them.
    std::vector<std::string> waitForLines(const std::string& verb, std::size_t count) {
        for (int i = 0; i < 3000; ++i) {
            std::vector<std::string> found = lines(verb);
            if (found.size() >= count) return found;
            std::this_thread::sleep_for(20ms);
        }
        return lines(verb);
    }

    /// The id (or "id-reason") part of a routing confirmation or failure line.
    static std::string routingPart(const std::string& line) {
        const std::string head = "sim-token|dDicom|id|";
        if (line.rfind(head, 0) != 0 || line.size() < head.size() + 3) return line;
        return line.substr(head.size(), line.size() - head.size() - 3);
    }

    /// The first record whose message begins with `text`, waiting up to 60 s.
    std::optional<quarn::test::Record> waitForRecord(const std::string& text) { return capture_.waitForPrefix(text); }

    /// A record's field `name` as JSON; null when absent.
    static nlohmann::json field(const quarn::test::Record& r, const std::string& name) {
        const auto it = r.fields.find(name);
        return it == r.fields.end() ? nlohmann::json() : it->second;
    }

    static inline std::unique_ptr<quarn::test::CloudSim> sim_;
    const char* argv_[1] = {"FerrowTest"};
    quarn::Quarn::LibApp app_{"Ferrow", 1, argv_}; // configuration texts expand through it
    quarn::test::TempFolder dir_;
    quarn::test::ScopedCapture capture_;
};

} // namespace edge::test
