// The watched DICOM folder with its real cloud link, against the simulated cloud
// service: the request lines of a DICOM upload and of a PDF report as the cloud
// reads them, a refused handshake that keeps the file, a refused upload line
// that removes it as a repeat, and a PDF that waits for its patient's study;
// and hundreds of files waiting under a low open-file limit while the cloud is
// down and then closes every upload, in a child process of their own.

#include "edgeLib/service/dicom/Dir.h"
#include "edgeLib/service/dicom/SCP.h"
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
#include "quarnLib/test/support/childTest.h"
#include "quarnLib/test/support/freePort.h"
#include "quarnLib/test/support/openFiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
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
    /// The records of `verb` that ended with `result`, once every connection the
    /// cloud took so far has ended (CloudSim::settled: the service is done with
    /// an upload before the cloud's record of it is finished).
    static std::vector<nlohmann::json> records(const std::string& verb, const std::string& result = "ok") {
        EXPECT_TRUE(sim_->settled());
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

constexpr const char* kLowLimitVariable = "FERROW_TEST_LOW_NOFILE_DIR";
/// The files dropped, and the open-file limit the child runs under: the folder
/// may hold 128 / 64 = 2 of them open at once.
constexpr std::size_t kWaitingFiles = 300;
constexpr rlim_t kLowLimit = 128;

std::string waitingUid(std::size_t i) { return "1.2.826.0.1.3680043.8.498.9" + std::to_string(i); }

/// The highest counts of this process's descriptors seen while it runs: all of
/// them, and the regular files below one folder.
class DescriptorWatch {
public:
    explicit DescriptorWatch(fs::path folder)
        : folder_(std::move(folder)), thread_([this](std::stop_token stop) { watch(stop); }) {}

    std::size_t mostOpen() const { return mostOpen_; }
    std::size_t mostInFolder() const { return mostInFolder_; }

private:
    void watch(const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            const quarn::test::OpenFiles now = quarn::test::openFiles(folder_);
            // A listing that failed (no descriptor left for it) shows the limit reached.
            mostOpen_ = std::max<std::size_t>(mostOpen_, now.listed ? now.all : kLowLimit);
            mostInFolder_ = std::max<std::size_t>(mostInFolder_, now.inFolder);
            std::this_thread::sleep_for(5ms);
        }
    }

    const fs::path folder_;
    std::atomic<std::size_t> mostOpen_{0};
    std::atomic<std::size_t> mostInFolder_{0};
    std::jthread thread_;
};

// The child of the next test: under an open-file limit of kLowLimit, the folder
// (and a listener beside it) with kWaitingFiles files while the cloud hangs up on
// every connection, then on every upload, then takes them.
TEST(DirCloudChild, DISABLED_ManyWaitingFilesUnderALowLimit) {
    const char* work = std::getenv(kLowLimitVariable);
    if (work == nullptr) GTEST_SKIP() << "runs only as the child of the low open-file limit test";
    const fs::path root(work);
    const char* argv[1] = {"/opt/ferrow/bin/edge-tests"};
    quarn::Quarn::LibApp app{"Ferrow", 1, argv};
    quarn::test::ScopedCapture capture;
    // Started before the limit is lowered: the simulator runs under the usual one.
    quarn::test::CloudSim sim("sim-token");
    ASSERT_TRUE(sim.ok());
    ASSERT_TRUE(quarn::test::pointAtSim(quarn::conn::defaultOptions(), sim));
    const auto received = [&] { return sim.control({{"cmd", "received"}, {"bodies", false}})["received"]; };
    const auto count = [&](const std::string& result) {
        const auto all = received();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const nlohmann::json& r) { return r.value("result", "") == result; }));
    };
    // Down: every connection is closed before it is answered.
    sim.control({{"cmd", "fault"}, {"verb", "prelude"}, {"close", true}});

    struct rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = kLowLimit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

    const int port = quarn::test::freePort();
    const fs::path watched = root / "watched";
    quarn::conf::globalDoc().loadJson(
        {{"dicom", {{"processing_mode", "retain_original"}}},
         {"services",
          {{"dicom-dir",
            {{"path", watched.native()},
             {"min_file_interval", "50ms"},
             {"max_file_interval", "400ms"},
             {"failsafe_idle_interval", "1h"},
             {"failsafe_kickback_interval", "1h"}}},
           {"dicom-scp",
            {{"path", (root / "scp").native()},
             {"port", port},
             {"associations", {{"threads", 2}}},
             {"upload", {{"retry_interval", "200ms"}}}}}}}});
    fs::create_directories(root / "scratch");
    fs::create_directories(root / "scp-tmp");
    edge::service::dcm::SCP listener(
        "dicom-scp", edge::service::dcm::SCP::Environment{edge::service::dcm::cloudLink(), Path(root / "scp-tmp"), {}});
    ASSERT_NO_THROW(listener.init());
    Dir dir(Dir::Environment{edge::service::dcm::cloudLink(), edge::service::dcm::documentLink(), Path(root / "scratch"),
                             Path(root / "attempts"), [](const quarncom::processing::Request&) { return false; },
                             Path(root / "copies"), {}});
    ASSERT_NO_THROW(dir.init());
    EXPECT_EQ(dir.openFileBound(), 2u);
    DescriptorWatch watch(watched);
    for (std::size_t i = 0; i < kWaitingFiles; ++i)
        fs::rename(root / "made" / ("f" + std::to_string(i) + ".dcm"), watched / ("f" + std::to_string(i) + ".dcm"));

    // The listener answers meanwhile: the verification (refused while the cloud
    // is down, answered all the same) and a store, which it keeps to upload later.
    const auto listenerAnswers = [&](const char* phase) {
        SCOPED_TRACE(phase);
        const auto echoed = quarncom::test::run("echoscu -v -aet MODALITY -aec FERROW 127.0.0.1 " + std::to_string(port));
        EXPECT_THAT(echoed.out, ::testing::HasSubstr("Received Echo Response")) << echoed.out;
        const auto stored = quarncom::test::run("storescu -aet MODALITY -aec FERROW 127.0.0.1 " + std::to_string(port) +
                                                " " + quarncom::test::quote((root / std::string(phase)).native()));
        EXPECT_EQ(stored.status, 0) << stored.out;
    };
    const auto rejectedNone = [&] { return fs::is_empty(watched / "rejected"); };

    ASSERT_TRUE(eventually([&] { return count("closed at the prelude") >= 2 * kWaitingFiles; }, 60s));
    listenerAnswers("down.dcm");
    EXPECT_TRUE(rejectedNone());

    // Up, but every upload is closed unanswered.
    sim.control({{"cmd", "clear_faults"}});
    sim.control({{"cmd", "fault"}, {"verb", "dicom"}, {"close", true}});
    ASSERT_TRUE(eventually([&] { return count("closed at the request") >= kWaitingFiles; }, 60s));
    listenerAnswers("closing.dcm");
    EXPECT_TRUE(rejectedNone());

    // Back: every file arrives, and the instances the listener kept.
    sim.control({{"cmd", "clear_faults"}});
    std::set<std::string> expected{"1.2.826.0.1.3680043.8.498.8001", "1.2.826.0.1.3680043.8.498.8002"};
    for (std::size_t i = 0; i < kWaitingFiles; ++i) expected.insert(waitingUid(i));
    std::set<std::string> arrived;
    const bool all = eventually(
        [&] {
            arrived.clear();
            for (const auto& r : received()) {
                if (r.value("verb", "") != "dicom" || r.value("result", "") != "ok") continue;
                const auto f = fieldsOf(r);
                if (f.size() > 1 && f[1].ends_with(".dcm")) arrived.insert(f[1].substr(0, f[1].size() - 4));
            }
            return arrived == expected && dir.contextCount() == 0;
        },
        60s);
    EXPECT_TRUE(all) << arrived.size() << " of " << expected.size() << " arrived";
    EXPECT_TRUE(rejectedNone());
    std::size_t left = 0;
    for (const auto& entry : fs::directory_iterator(watched)) left += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(left, 0u);
    EXPECT_LE(watch.mostInFolder(), dir.openFileBound());
    EXPECT_LT(watch.mostOpen(), kLowLimit);
    std::size_t exhausted = 0;
    for (const auto& r : capture.records()) exhausted += r.message.find("Too many open files") != std::string::npos;
    EXPECT_EQ(exhausted, 0u);
    std::cout << "most descriptors open " << watch.mostOpen() << ", most dropped files open " << watch.mostInFolder()
              << std::endl;
    dir.deinit();
    listener.deinit();
}

// Hundreds of files wait in the folder while the cloud is down and then closes
// every upload, under an open-file limit of 128: none is rejected, the folder
// holds at most its bound of them open (the process never reaches the limit),
// the listener answers a verification and a store meanwhile, and once the
// cloud is back every file arrives. The child runs under the limit, so that it
// touches nothing else.
TEST(DirCloudLowLimit, WaitingFilesNeitherRunTheProcessOutOfDescriptorsNorGetRejected) {
    quarn::test::TempFolder work;
    ASSERT_TRUE(work.ok());
    fs::create_directories(work / "made");
    std::vector<std::string> args{(work / "down.dcm").native(), "1.2.826.0.1.3680043.8.498.8001",
                                  (work / "closing.dcm").native(), "1.2.826.0.1.3680043.8.498.8002"};
    for (std::size_t i = 0; i < kWaitingFiles; ++i) {
        args.push_back((work / "made" / ("f" + std::to_string(i) + ".dcm")).native());
        args.push_back(waitingUid(i));
    }
    const auto made = quarncom::test::python(quarncom::test::kPrelude +
                                                 "for path, uid in zip(sys.argv[1::2], sys.argv[2::2]):\n"
                                                 "    ds = image(8, rows=16, cols=16)\n"
                                                 "    ds.SOPClassUID = '1.2.840.10008.5.1.4.1.1.2'\n"
                                                 "    ds.Modality = 'CT'\n"
                                                 "    ds.SOPInstanceUID = uid\n"
                                                 "    save(ds, path)\n",
                                             args);
    ASSERT_EQ(made.status, 0) << made.out;
    const int status = quarn::test::runChildTest("DirCloudChild.DISABLED_ManyWaitingFilesUnderALowLimit",
                                                 kLowLimitVariable, work.path().native(), 110s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child wait status " << status;
}

} // namespace dircloudtest
