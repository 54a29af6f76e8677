// The DICOM listener with its real cloud link, against the simulated cloud
// service: a verification answered by the cloud, and instances stored by
// storescu that arrive at the cloud under their SOP Instance UIDs with the
// association's AE titles, also when the cloud first refuses the handshake.

#include "edgeLib/service/dicom/SCP.h"
#include "libquarncom/test/support/tools.h"
#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/conn/Options.h"
#include "quarnLib/conn/caFile.h"
#include "quarnLib/crypto/legacy/keyFile.h"
#include "quarnLib/test/support/CloudSim.h"
#include "quarnLib/test/support/TempFolder.h"
#include "quarnLib/test/support/freePort.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

namespace {

using edge::service::dcm::SCP;
using quarncom::test::quote;
using quarncom::test::run;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SCPCloudTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        ASSERT_TRUE(sim_.ok());
        auto& options = quarn::conn::defaultOptions();
        options.setup("sim-token", "127.0.0.1", sim_.port(),
                      quarn::conn::readCAFile(sim_.dataFolder().string(), "/nonexistent"), 1, {});
        auto keys = quarn::crypto::legacy::loadCloudKeys(sim_.dataFolder());
        ASSERT_TRUE(keys.hasValue()) << keys.error().what();
        options.setupPSK(*keys);

        port_ = quarn::test::freePort();
        const nlohmann::json scp = {{"path", (dir_.path() / "scp").native()},
                                    {"port", port_},
                                    {"associations", {{"threads", 4}, {"max_scan_wait", "20s"}}},
                                    {"upload", {{"retry_interval", "100ms"}}}};
        quarn::conf::globalDoc().loadJson(
            {{"dicom", {{"processing_mode", "retain_original"}}}, {"services", {{"dicom-scp", scp}}}});
        scp_ = std::make_unique<SCP>("dicom-scp", SCP::Environment{edge::service::dcm::cloudLink(),
                                                                   quarn::file::Path(dir_.path() / "tmp")});
        ASSERT_NO_THROW(scp_->init());
    }
    void TearDown() override {
        scp_.reset();
        quarn::conf::globalDoc().loadJson(nullptr);
    }

    /// The records of the cloud's connections with the verb `verb`, waiting up to
    /// 60 s until there are `count` of them.
    nlohmann::json records(const std::string& verb, std::size_t count) {
        nlohmann::json found = nlohmann::json::array();
        for (int i = 0; i < 600; ++i) {
            found = nlohmann::json::array();
            const nlohmann::json reply = sim_.control({{"cmd", "received"}});
            for (const auto& r : reply["received"])
                if (r["verb"] == verb && r["result"] == "ok") found.push_back(r);
            if (found.size() >= count) break;
            std::this_thread::sleep_for(100ms);
        }
        return found;
    }

    const char* argv_[1] = {"FerrowTest"};
    quarn::Quarn::LibApp app_{"Ferrow", 1, argv_}; // configuration texts expand through it
    quarn::test::TempFolder dir_;
    quarn::test::CloudSim sim_{"sim-token"};
    int port_ = 0;
    std::unique_ptr<SCP> scp_;
};

TEST_F(SCPCloudTest, AVerificationIsAnsweredByTheCloud) {
    // echoscu retries the association while the listener is still starting.
    quarncom::test::Ran echoed;
    for (int i = 0; i < 50; ++i) {
        echoed = run("echoscu -aet MODALITY -aec FERROW 127.0.0.1 " + std::to_string(port_));
        if (echoed.status == 0) break;
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_EQ(echoed.status, 0) << echoed.out;
    const auto echoes = records("echo", 1);
    ASSERT_EQ(echoes.size(), 1u);
    EXPECT_EQ(echoes[0]["line"], "echo|FERROW|MODALITY|sim-token|1|~~");

    // A cloud that refuses the verification makes the listener refuse it too:
    sim_.control({{"cmd", "fault"}, {"verb", "echo"}, {"reply", "NO"}, {"count", 1}});
    // the modality gets 0xC000, then the association is aborted.
    const auto refused = run("echoscu -v -aet MODALITY -aec FERROW 127.0.0.1 " + std::to_string(port_));
    EXPECT_NE(refused.status, 0);
    EXPECT_THAT(refused.out, HasSubstr("0xc000")) << refused.out;
}

TEST_F(SCPCloudTest, StoredInstancesArriveAtTheCloudAfterARefusedHandshake) {
    const std::map<std::string, std::string> uids = {{"a.dcm", "1.2.826.0.1.3680043.8.498.1001"},
                                                     {"b.dcm", "1.2.826.0.1.3680043.8.498.1002"}};
    std::vector<std::string> args;
    for (const auto& [name, uid] : uids) {
        args.push_back((dir_.path() / name).native());
        args.push_back(uid);
    }
    const auto made = quarncom::test::python(quarncom::test::kPrelude +
                                                 "for path, uid in zip(sys.argv[1::2], sys.argv[2::2]):\n"
                                                 "    ds = image(8, rows=32, cols=32)\n"
                                                 "    ds.SOPClassUID = '1.2.840.10008.5.1.4.1.1.2'\n"
                                                 "    ds.Modality = 'CT'\n"
                                                 "    ds.SOPInstanceUID = uid\n"
                                                 "    save(ds, path)",
                                             args);
    ASSERT_EQ(made.status, 0) << made.out;

    // The first upload's handshake is refused: that is no delivery, the file stays
    // and is sent again.
    sim_.control({{"cmd", "fault"}, {"verb", "prelude"}, {"reply", "NO"}, {"count", 1}});
    std::string line = "storescu -aet MODALITY -aec FERROW 127.0.0.1 " + std::to_string(port_);
    for (const auto& [name, uid] : uids) line += " " + quote((dir_.path() / name).native());
    quarncom::test::Ran stored;
    for (int i = 0; i < 50; ++i) {
        stored = run(line);
        if (stored.status == 0) break;
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_EQ(stored.status, 0) << stored.out;

    const auto uploads = records("dicom", uids.size());
    ASSERT_EQ(uploads.size(), uids.size());
    std::map<std::string, nlohmann::json> byName;
    for (const auto& u : uploads) {
        const std::string text = u["line"];
        byName[text.substr(text.find('|') + 1, text.find(".dcm|") - text.find('|') - 1)] = u;
    }
    for (const auto& [name, uid] : uids) {
        SCOPED_TRACE(uid);
        ASSERT_EQ(byName.count(uid), 1u);
        const nlohmann::json& u = byName[uid];
        EXPECT_THAT(std::string(u["line"]), HasSubstr("|FERROW|MODALITY|"));
        EXPECT_GT(u["body_size"].get<std::uint64_t>(), 0u);
    }
}

} // namespace
