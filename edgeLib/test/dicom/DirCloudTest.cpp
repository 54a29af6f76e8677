// The watched DICOM folder with its real cloud link, against the simulated cloud
// service: the request lines of a DICOM upload and of a PDF report as the cloud
// reads them, a refused handshake that keeps the file, a refused upload line
// that removes it as a repeat, and a PDF that waits for its patient's study.

#include "edgeLib/service/dicom/Dir.h"
#include "libquarncom/dicom/Request.h"
#include "libquarncom/test/support/tools.h"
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

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace dircloudtest {

using edge::service::dcm::Dir;
using quarn::file::Path;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 90s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

std::vector<std::string> fieldsOf(const nlohmann::json& record) {
    std::vector<std::string> out;
    const std::string line = record.value("line", "");
    std::size_t from = 0;
    for (std::size_t at; (at = line.find('|', from)) != std::string::npos; from = at + 1)
        out.push_back(line.substr(from, at - from));
    out.push_back(line.substr(from));
    return out;
}

class DirCloudTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sim_ = std::make_unique<quarn::test::CloudSim>("sim-token"); }
    static void TearDownTestSuite() { sim_.reset(); }

    void SetUp() override {
        ASSERT_TRUE(tmp_.ok());
        ASSERT_TRUE(sim_->ok());
        sim_->control({{"cmd", "reset"}});
        ASSERT_TRUE(quarn::test::pointAtSim(quarn::conn::defaultOptions(), *sim_));
        quarn::log::setTopic(quarn::log::Topic::DicomFolder, true);
    }
    void TearDown() override {
        dir_.reset();
        quarn::conf::globalDoc().loadJson(nullptr);
    }

    fs::path root() const { return tmp_ / "watched"; }

    void start(const nlohmann::json& pdf = {}) {
        nlohmann::json section = {{"path", root().native()},
                                  {"min_file_interval", "100ms"},
                                  {"max_file_interval", "500ms"},
                                  {"failsafe_idle_interval", "1h"},
                                  {"failsafe_kickback_interval", "1h"},
                                  {"pdf", {{"min_file_interval", "100ms"}, {"max_file_interval", "500ms"}}}};
        if (pdf.is_object()) section["pdf"].merge_patch(pdf);
        quarn::conf::globalDoc().loadJson({{"services", {{"dicom-dir", section}}}});
        fs::create_directories(tmp_ / "scratch");
        dir_ = std::make_unique<Dir>(
            Dir::Environment{edge::service::dcm::cloudLink(), edge::service::dcm::documentLink(),
                             Path(tmp_ / "scratch"), Path(tmp_ / "attempts"),
                             [](const quarncom::processing::Request&) { return false; }, Path(tmp_ / "copies"), {}});
        ASSERT_NO_THROW(dir_->init());
    }

    static nlohmann::json received() { return sim_->control({{"cmd", "received"}})["received"]; }
    static std::vector<nlohmann::json> records(const std::string& verb, const std::string& result = "ok") {
        std::vector<nlohmann::json> out;
        for (const auto& r : received())
            if (r.value("verb", "") == verb && r.value("result", "") == result) out.push_back(r);
        return out;
    }

    void makeImage(const fs::path& path, const std::string& uid) {
        const auto made = quarncom::test::python(quarncom::test::kPrelude +
                                                     "ds = image(8, rows=16, cols=16)\n"
                                                     "ds.SOPInstanceUID = sys.argv[2]\n"
                                                     "save(ds, sys.argv[1])\n",
                                                 {path.native(), uid});
        ASSERT_EQ(made.status, 0) << made.out;
    }
    void drop(const std::string& name, const std::string& text) {
        std::ofstream(tmp_ / name, std::ios::binary) << text;
        fs::rename(tmp_ / name, root() / name);
    }
    bool logged(const std::string& text) const {
        for (const auto& r : capture_.records())
            if (r.message.find(text) != std::string::npos) return true;
        return false;
    }

    static inline std::unique_ptr<quarn::test::CloudSim> sim_;
    const char* argv_[1] = {"/opt/ferrow/bin/edge-tests"};
    quarn::Quarn::LibApp app_{"Ferrow", 1, argv_};
    quarn::test::TempFolder tmp_;
    quarn::test::ScopedCapture capture_;
    std::unique_ptr<Dir> dir_;
};

TEST_F(DirCloudTest, RefusedHandshakesKeepTheFileRefusedUploadsRemoveIt) {
    start();
    makeImage(tmp_ / "kept.dcm", "1.2.826.0.1.3680043.8.498.7001");
    makeImage(tmp_ / "repeat.dcm", "1.2.826.0.1.3680043.8.498.7002");
    sim_->control({{"cmd", "fault"}, {"verb", "prelude"}, {"reply", "NO"}});
    fs::rename(tmp_ / "kept.dcm", root() / "kept.dcm");
    ASSERT_TRUE(eventually([] { return records("", "prelude answered NO").size() >= 2; }));
    EXPECT_TRUE(fs::exists(root() / "kept.dcm"));
    sim_->control({{"cmd", "clear_faults"}});
    ASSERT_TRUE(eventually([&] { return !fs::exists(root() / "kept.dcm") && dir_->contextCount() == 0; }));
    const auto uploads = records("dicom");
    ASSERT_EQ(uploads.size(), 1u);
    const auto f = fieldsOf(uploads[0]);
    ASSERT_GE(f.size(), 5u);
    EXPECT_EQ(f[0], "sim-token/127.0.0.1");
    EXPECT_EQ(f[1], "1.2.826.0.1.3680043.8.498.7001.dcm");
    EXPECT_EQ(f[2], std::to_string(uploads[0]["body_size"].get<std::uint64_t>()));
    EXPECT_EQ(f[3], "Export");
    EXPECT_EQ(f[4], "Export");
    EXPECT_FALSE(logged("SOPInstanceUID 1.2.826.0.1.3680043.8.498.7001 is a repeat"));

    sim_->control({{"cmd", "fault"}, {"verb", "dicom"}, {"reply", "NO"}});
    fs::rename(tmp_ / "repeat.dcm", root() / "repeat.dcm");
    ASSERT_TRUE(eventually([&] { return !fs::exists(root() / "repeat.dcm") && dir_->contextCount() == 0; }));
    EXPECT_TRUE(logged("SOPInstanceUID 1.2.826.0.1.3680043.8.498.7002 is a repeat"));
    EXPECT_FALSE(fs::exists(root() / "rejected/repeat.dcm"));
    EXPECT_EQ(records("dicom").size(), 1u);
}

TEST_F(DirCloudTest, PdfDescriptionsArriveAsTheyWereMeant) {
    start({{"recent_studies_stale_after", "300ms"}, {"max_wait", "1h"}});
    const nlohmann::json described = {{"patient_id", "P|1"}, {"note", "a|b"}, {"list", {1, "x|y"}}};
    drop("r.pdf.info", described.dump());
    drop("r.pdf", "%PDF-1.4 described");
    drop("ACME_12345_2024.pdf", "%PDF-1.4 by name");
    ASSERT_TRUE(eventually([] { return !records("document").empty() && !records("studies").empty(); }));
    sim_->control({{"cmd", "push"}, {"queue", "studies"}, {"item", {{"patient_id", "12345"}}}});
    ASSERT_TRUE(eventually([&] { return records("document").size() == 2 && dir_->contextCount() == 0; }));
    std::map<std::uint64_t, std::string> byBody;
    for (const auto& r : records("document")) byBody[r["body_size"].get<std::uint64_t>()] = fieldsOf(r)[1];
    EXPECT_EQ(nlohmann::json::parse(byBody[std::string("%PDF-1.4 described").size()]), described);
    EXPECT_EQ(byBody[std::string("%PDF-1.4 by name").size()], R"({"file_suffix":".pdf","patient_id":"12345"})");
    for (const char* gone : {"r.pdf", "r.pdf.info", "ACME_12345_2024.pdf"})
        EXPECT_FALSE(fs::exists(root() / gone)) << gone;
}

TEST_F(DirCloudTest, DocumentsNestedTooDeepAreRefusedBeforeTheyAreWalked) {
    // 150,000 nested arrays in 300 KB: writing or copying such a document recurses
    // once per level and would overflow the stack of the service's threads.
    const std::string deep = std::string(150'000, '[') + std::string(150'000, ']');
    start({{"recent_studies_stale_after", "100ms"}, {"max_wait", "1h"}});
    sim_->control({{"cmd", "fault"}, {"verb", "studies"}, {"body", R"({"studies":[{"patient_id":"12345"},)" + deep + "]}"}});
    drop("deep.pdf.info", R"({"patient_id":"P1","note":)" + deep + "}");
    drop("deep.pdf", "%PDF-1.4 deep");
    drop("ACME_12345_2024.pdf", "%PDF-1.4 by name");
    // The side file that nests too deep rejects its PDF; the studies reply fails
    // its request, so the PDF without side file waits.
    ASSERT_TRUE(eventually([&] {
        return fs::exists(root() / "rejected/deep.pdf") && fs::exists(root() / "rejected/deep.pdf.info") &&
               records("studies").size() >= 2;
    }));
    EXPECT_TRUE(logged("Rejecting PDF " + (root() / "deep.pdf").native() + " as associated .info file " +
                       (root() / "deep.pdf.info").native() + " could not be parsed err="));
    EXPECT_TRUE(logged("nests arrays or objects deeper than 128 levels"));
    EXPECT_TRUE(fs::exists(root() / "ACME_12345_2024.pdf"));
    EXPECT_TRUE(records("document").empty());
    // A sound reply lets the waiting PDF go.
    sim_->control({{"cmd", "clear_faults"}});
    sim_->control({{"cmd", "push"}, {"queue", "studies"}, {"item", {{"patient_id", "12345"}}}});
    ASSERT_TRUE(eventually([&] { return records("document").size() == 1 && dir_->contextCount() == 0; }));
    EXPECT_FALSE(fs::exists(root() / "ACME_12345_2024.pdf"));
}

} // namespace dircloudtest
