// The DICOM listener with its real cloud link, against the simulated cloud
// service: a verification answered by the cloud; instances stored by storescu
// that arrive at the cloud under their SOP Instance UIDs with the association's
// AE titles, also when the cloud first refuses the handshake; a refused upload
// that counts as delivered; and uploads whose data set is, byte for byte, the
// one the modality put on the wire (kept as received, or after processing failed,
// or after its processing ended the process twice); a re-send while the first
// transfer of the instance stalls; the copy that processing wrote of an
// instance at the bound of private creators, which the watched folder takes in
// again and sends on as it is; and instances with values that are no text at the
// places of private creators, which the listener and the watched folder take in
// either processing mode.

#include "edgeLib/service/dicom/Dir.h"
#include "edgeLib/service/dicom/SCP.h"
#include "edgeLib/test/dicom/StalledSender.h"
#include "edgeLib/test/dicom/WireTap.h"
#include "libquarncom/dicom/Request.h"
#include "libquarncom/test/support/tools.h"
#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/conn/Options.h"
#include "quarnLib/conn/caFile.h"
#include "quarnLib/crypto/legacy/keyFile.h"
#include "quarnLib/string/base64.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/test/support/CloudSim.h"
#include "quarnLib/test/support/childTest.h"
#include "quarnLib/test/support/simOptions.h"
#include "quarnLib/test/support/TempFolder.h"
#include "quarnLib/test/support/fileContents.h"
#include "quarnLib/test/support/freePort.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvr.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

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
        ASSERT_TRUE(sim_->ok());
        sim_->control({{"cmd", "reset"}});
        ASSERT_TRUE(quarn::test::pointAtSim(quarn::conn::defaultOptions(), *sim_));
        port_ = quarn::test::freePort();
    }
    void TearDown() override {
        folder_.reset();
        scp_.reset();
        quarn::conf::globalDoc().loadJson(nullptr);
    }

    /// Starts the listener under the processing mode `mode` and waits until it
    /// accepts associations.
    void startScp(const std::string& mode = "retain_original",
                  edge::service::dcm::Processor::ProcessCall process = {}, nlohmann::json dicom = {}) {
        const nlohmann::json scp = {{"path", scpDir().native()},
                                    {"port", port_},
                                    {"associations", {{"threads", 4}, {"max_scan_wait", "20s"}}},
                                    {"processing", {{"retry_interval", "50ms"}}},
                                    {"upload", {{"retry_interval", "100ms"}}}};
        dicom["processing_mode"] = mode;
        quarn::conf::globalDoc().loadJson({{"dicom", dicom}, {"services", {{"dicom-scp", scp}}}});
        scp_ = std::make_unique<SCP>("dicom-scp", SCP::Environment{edge::service::dcm::cloudLink(),
                                                                   quarn::file::Path(dir_.path() / "tmp"),
                                                                   std::move(process)});
        ASSERT_NO_THROW(scp_->init());
        ASSERT_TRUE(waitForRecord("Accepting assocations"));
    }

    fs::path scpDir() const { return dir_.path() / "scp"; }
    fs::path watched() const { return dir_.path() / "watched"; }

    /// Starts the watched folder watched() under the processing mode `mode`, with
    /// the real processing and cloud link (the listener's configuration is
    /// replaced).
    void startFolder(const std::string& mode) {
        fs::create_directories(watched());
        fs::create_directories(dir_.path() / "scratch");
        const nlohmann::json folderSection = {
            {"path", watched().native()},
            {"min_file_interval", "100ms"},
            {"max_file_interval", "500ms"},
            {"failsafe_idle_interval", "1h"},
            {"failsafe_kickback_interval", "1h"},
            {"pdf", {{"min_file_interval", "100ms"}, {"max_file_interval", "500ms"}}}};
        quarn::conf::globalDoc().loadJson(
            {{"dicom", {{"processing_mode", mode}}}, {"services", {{"dicom-dir", folderSection}}}});
        folder_ = std::make_unique<edge::service::dcm::Dir>(edge::service::dcm::Dir::Environment{
            edge::service::dcm::cloudLink(), edge::service::dcm::documentLink(),
            quarn::file::Path(dir_.path() / "scratch"), quarn::file::Path(dir_.path() / "attempts"), {},
            quarn::file::Path(dir_.path() / "copies"), {}});
        ASSERT_NO_THROW(folder_->init());
    }

    /// The first record whose message begins with `text`, waiting up to 60 s.
    std::optional<quarn::test::Record> waitForRecord(const std::string& text) { return capture_.waitForPrefix(text); }

    /// True once `folder` holds no file (waiting up to 30 s).
    static bool waitEmpty(const fs::path& folder) {
        for (int i = 0; i < 1500; ++i) {
            if (fs::is_empty(folder)) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    /// Makes one small CT image per (path, SOP Instance UID) with Python.
    static void makeImages(const std::map<fs::path, std::string>& images, const std::string& body = "") {
        std::vector<std::string> args;
        for (const auto& [path, uid] : images) {
            args.push_back(path.native());
            args.push_back(uid);
        }
        const auto made = quarncom::test::python(quarncom::test::kPrelude +
                                                     "for path, uid in zip(sys.argv[1::2], sys.argv[2::2]):\n"
                                                     "    ds = image(8, rows=32, cols=32)\n"
                                                     "    ds.SOPClassUID = '1.2.840.10008.5.1.4.1.1.2'\n"
                                                     "    ds.Modality = 'CT'\n"
                                                     "    ds.SOPInstanceUID = uid\n" +
                                                     (body.empty() ? "    save(ds, path)" : body),
                                                 args);
        ASSERT_EQ(made.status, 0) << made.out;
    }

    /// "stalled.dcm": a CT image of 512 KB of pixel data, several PDUs, so that a
    /// sender stalled after the first leaves the transfer open.
    fs::path makeLargeImage(const std::string& uid) {
        const fs::path file = dir_.path() / "stalled.dcm";
        makeImages({{file, uid}}, "    ds = image(16, rows=512, cols=512)\n"
                                  "    ds.SOPClassUID = '1.2.840.10008.5.1.4.1.1.2'\n"
                                  "    ds.SOPInstanceUID = uid\n"
                                  "    save(ds, path)");
        return file;
    }

    /// storescu with `options` to `port`, retried while the listener is still starting.
    static quarncom::test::Ran storescu(int port, const std::string& options, const std::vector<fs::path>& files) {
        std::string line = "storescu -v " + options + " 127.0.0.1 " + std::to_string(port);
        for (const auto& f : files) line += " " + quote(f.native());
        quarncom::test::Ran stored;
        for (int i = 0; i < 50; ++i) {
            stored = run(line);
            if (stored.status == 0) break;
            std::this_thread::sleep_for(200ms);
        }
        return stored;
    }

    /// How many stores storescu's verbose output `out` reports answered Success.
    static std::size_t successes(const std::string& out) {
        std::size_t count = 0;
        for (std::size_t at = out.find("Received Store Response (Success)"); at != std::string::npos;
             at = out.find("Received Store Response (Success)", at + 1))
            ++count;
        return count;
    }

    /// The bytes of an upload record's body.
    static std::string bodyOf(const nlohmann::json& record) {
        std::string text = record.value("body_b64", "");
        for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c; // the decoder reads the URL alphabet
        const auto bytes = quarn::string::base64Decode<quarn::string::Base64UrlUnpadded>(text);
        if (!bytes.hasValue()) return {};
        return {reinterpret_cast<const char*>(bytes->data()), bytes->size()};
    }

    /// Checks that `uploaded` is a DICOM file whose data set is `sent` byte for
    /// byte, with the meta header naming `uid` and `syntax`.
    static void expectSameDataSet(const std::string& uploaded, const std::string& sent, const std::string& uid,
                                  const std::string& syntax) {
        const auto parts = edge::test::WireTap::splitFile(uploaded);
        ASSERT_TRUE(parts) << "the upload is no DICOM file with a meta header";
        const auto& [meta, dataSet] = *parts;
        EXPECT_THAT(meta, HasSubstr(uid));
        EXPECT_THAT(meta, HasSubstr(syntax));
        EXPECT_EQ(dataSet.size(), sent.size());
        EXPECT_TRUE(dataSet == sent) << "the uploaded data set differs from the one on the wire";
    }

    /// The records of the cloud's connections with the verb `verb`, waiting up to
    /// 60 s until there are `count` of them.
    nlohmann::json records(const std::string& verb, std::size_t count) {
        nlohmann::json found = nlohmann::json::array();
        for (int i = 0; i < 600; ++i) {
            found = nlohmann::json::array();
            const nlohmann::json reply = sim_->control({{"cmd", "received"}});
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
    // One simulator serves the suite; each test starts from its reset.
    static void SetUpTestSuite() { sim_ = std::make_unique<quarn::test::CloudSim>("sim-token"); }
    static void TearDownTestSuite() { sim_.reset(); }
    static inline std::unique_ptr<quarn::test::CloudSim> sim_;
    quarn::test::ScopedCapture capture_;
    int port_ = 0;
    std::unique_ptr<SCP> scp_;
    std::unique_ptr<edge::service::dcm::Dir> folder_;
};

TEST_F(SCPCloudTest, AVerificationIsAnsweredByTheCloud) {
    startScp();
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
    sim_->control({{"cmd", "fault"}, {"verb", "echo"}, {"reply", "NO"}, {"count", 1}});
    // the modality gets 0xC000, then the association is aborted.
    const auto refused = run("echoscu -v -aet MODALITY -aec FERROW 127.0.0.1 " + std::to_string(port_));
    EXPECT_NE(refused.status, 0);
    EXPECT_THAT(refused.out, HasSubstr("0xc000")) << refused.out;
}

TEST_F(SCPCloudTest, StoredInstancesArriveAtTheCloudAfterARefusedHandshake) {
    startScp();
    const std::map<std::string, std::string> uids = {{"a.dcm", "1.2.826.0.1.3680043.8.498.1001"},
                                                     {"b.dcm", "1.2.826.0.1.3680043.8.498.1002"}};
    std::map<fs::path, std::string> images;
    for (const auto& [name, uid] : uids) images[dir_.path() / name] = uid;
    makeImages(images);

    // The first upload's handshake is refused: that is no delivery, the file stays
    // and is sent again.
    sim_->control({{"cmd", "fault"}, {"verb", "prelude"}, {"reply", "NO"}, {"count", 1}});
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

TEST_F(SCPCloudTest, AnUploadTheCloudRefusesCountsAsDeliveredAndIsNotSentAgain) {
    startScp();
    const std::string uid = "1.2.826.0.1.3680043.8.498.2001";
    const fs::path file = dir_.path() / "refused.dcm";
    makeImages({{file, uid}});
    // The cloud answers the upload line itself with "NO": it already holds the instance.
    sim_->control({{"cmd", "fault"}, {"verb", "dicom"}, {"reply", "NO"}, {"count", 1}});
    const auto stored = storescu(port_, "-aet MODALITY -aec FERROW", {file});
    ASSERT_EQ(stored.status, 0) << stored.out;
    EXPECT_THAT(stored.out, HasSubstr("Received Store Response (Success)"));

    const auto repeat = waitForRecord("C-STORE successful, repeat");
    ASSERT_TRUE(repeat);
    EXPECT_EQ(repeat->level, quarn::log::Level::Warn);
    EXPECT_EQ(repeat->fields.at("SOPInstanceUID"), uid);
    EXPECT_EQ(repeat->fields.at("upload_attempts"), "1");
    EXPECT_TRUE(waitEmpty(scpDir() / "incoming"));
    EXPECT_TRUE(waitEmpty(scpDir() / "processed"));
    EXPECT_EQ(scp_->registrations(uid, quarn::conn::AETitles("MODALITY", "FERROW")), 0U);

    // Nothing is queued again: with uploads retried every 100 ms, a second try
    // would have reached the cloud well within this second.
    std::this_thread::sleep_for(1s);
    // The refused upload's record is finished after the close exchange that
    // follows the cloud's NO, which the listener may have logged before.
    ASSERT_TRUE(sim_->settled());
    std::vector<nlohmann::json> uploads;
    const nlohmann::json received = sim_->control({{"cmd", "received"}});
    for (const auto& r : received["received"])
        if (r["verb"] == "dicom") uploads.push_back(r);
    ASSERT_EQ(uploads.size(), 1U);
    EXPECT_EQ(uploads[0]["result"], "fault reply NO");
    // The record's size is that of the file the upload line announced.
    const std::string size = repeat->fields.at("size");
    EXPECT_THAT(std::string(uploads[0]["line"]), HasSubstr("|" + uid + ".dcm|" + size + "|FERROW|MODALITY|"));
    for (const auto& r : capture_.records()) EXPECT_NE(r.message, "C-STORE successful");
}

// The uploaded file is the listener's meta header followed by the data set
// exactly as the modality's P-DATA carried it; what storescu read from its own
// file may differ (it converts to the negotiated transfer syntax), so the wire
// is the reference.
TEST_F(SCPCloudTest, RetainedInstancesReachTheCloudWithTheDataSetAsSent) {
    startScp("retain_original");
    const std::map<fs::path, std::string> images = {{dir_.path() / "explicit.dcm", "1.2.826.0.1.3680043.8.498.4001"},
                                                    {dir_.path() / "implicit.dcm", "1.2.826.0.1.3680043.8.498.4002"}};
    makeImages(images, "    save(ds, path, syntax=ImplicitVRLittleEndian if 'implicit' in path else ExplicitVRLittleEndian)");
    edge::test::WireTap tap(port_);
    ASSERT_TRUE(tap.ok());
    std::vector<fs::path> files;
    for (const auto& [path, uid] : images) files.push_back(path);
    const auto stored = storescu(tap.port(), "-aet MODALITY -aec FERROW", files);
    ASSERT_EQ(stored.status, 0) << stored.out;

    const std::vector<std::string> sent = tap.dataSets();
    ASSERT_EQ(sent.size(), images.size());
    const auto uploads = records("dicom", images.size());
    ASSERT_EQ(uploads.size(), images.size());
    std::size_t i = 0;
    for (const auto& [path, uid] : images) { // storescu sends in the order given
        SCOPED_TRACE(uid);
        const auto upload = std::find_if(uploads.begin(), uploads.end(), [&](const nlohmann::json& u) {
            return std::string(u["line"]).find("|" + uid + ".dcm|") != std::string::npos;
        });
        ASSERT_NE(upload, uploads.end());
        // The line names the modality's address and the association's AE titles.
        EXPECT_THAT(std::string((*upload)["line"]), ::testing::StartsWith("sim-token/127.0.0.1|"));
        EXPECT_THAT(std::string((*upload)["line"]), HasSubstr("|FERROW|MODALITY|"));
        expectSameDataSet(bodyOf(*upload), sent[i++], uid, "1.2.840.10008.1.2.1");
    }
    EXPECT_TRUE(waitEmpty(scpDir() / "processed"));
}

TEST_F(SCPCloudTest, AnInstanceThatProcessingFailsOnIsUploadedAsReceived) {
    startScp("optimize");
    const std::string uid = "1.2.826.0.1.3680043.8.498.3001";
    const fs::path file = dir_.path() / "not-a-jpeg.dcm";
    // A JPEG baseline instance whose only fragment is no JPEG: the re-encoding
    // takes such a frame over as it is and fails on its signature.
    makeImages({{file, uid}}, "    from pydicom.encaps import encapsulate\n"
                              "    ds.PixelData = encapsulate([bytes(range(256)) * 4])\n"
                              "    ds['PixelData'].VR = 'OB'\n"
                              "    ds['PixelData'].is_undefined_length = True\n"
                              "    save(ds, path, syntax='1.2.840.10008.1.2.4.50')");
    edge::test::WireTap tap(port_);
    ASSERT_TRUE(tap.ok());
    const auto stored = storescu(tap.port(), "-xy -aet MODALITY -aec FERROW", {file});
    ASSERT_EQ(stored.status, 0) << stored.out;
    EXPECT_THAT(stored.out, HasSubstr("Received Store Response (Success)"));

    const auto failed = waitForRecord("C-STORE processing " + uid + " failed, last error was");
    ASSERT_TRUE(failed);
    EXPECT_THAT(failed->message, HasSubstr("Expected JPEG file signature"));
    const auto delivered = waitForRecord("C-STORE successful");
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->fields.at("processing_attempts"), "2"); // the default: one retry
    const auto uploads = records("dicom", 1);
    ASSERT_EQ(uploads.size(), 1U);
    const std::vector<std::string> sent = tap.dataSets();
    ASSERT_EQ(sent.size(), 1U);
    expectSameDataSet(bodyOf(uploads[0]), sent[0], uid, "1.2.840.10008.1.2.4.50");
    EXPECT_TRUE(waitEmpty(scpDir() / "incoming"));
    EXPECT_TRUE(waitEmpty(scpDir() / "processed"));
}

// The converters' deadline of every processing request comes from the
// configuration, so a site can give slow machines more time.
TEST_F(SCPCloudTest, ProcessingRequestsCarryTheConfiguredConverterDeadline) {
    std::mutex mutex;
    std::vector<quarn::time::Duration> bases;
    startScp(
        "optimize",
        [&](const quarncom::processing::Request& request) -> bool {
            const std::lock_guard lock(mutex);
            bases.push_back(request.converterTimeBase);
            return false;
        },
        {{"converter_time_base", "7s"}});
    const fs::path file = dir_.path() / "ct.dcm";
    makeImages({{file, "1.2.826.0.1.3680043.8.498.3101"}});
    const auto stored = storescu(port_, "-aet MODALITY -aec FERROW", {file});
    ASSERT_EQ(stored.status, 0) << stored.out;
    ASSERT_TRUE(waitForRecord("C-STORE successful"));
    const std::lock_guard lock(mutex);
    ASSERT_EQ(bases.size(), 1U);
    EXPECT_EQ(bases[0], quarn::time::Duration(std::chrono::seconds(7)));
}

// A modality whose first transfer stalls gives up and sends the instance again
// on a new association; the stalled transfer fails afterwards. The re-send is
// received and kept although a reception of the same instance from the same AE
// titles is still under way, and it is what reaches the cloud, byte for byte.
TEST_F(SCPCloudTest, AReSendDuringAStalledTransferReachesTheCloudWhenTheStalledOneFails) {
    startScp("retain_original");
    const std::string uid = "1.2.826.0.1.3680043.8.498.5001";
    const fs::path file = makeLargeImage(uid);
    edge::test::StalledSender first(port_, file, "1.2.840.10008.5.1.4.1.1.2", uid);
    ASSERT_TRUE(first.waitStalled());

    edge::test::WireTap tap(port_);
    ASSERT_TRUE(tap.ok());
    const auto resent = storescu(tap.port(), "-aet MODALITY", {file});
    ASSERT_EQ(resent.status, 0) << resent.out;
    EXPECT_THAT(resent.out, HasSubstr("Received Store Response (Success)"));

    first.cut();
    EXPECT_TRUE(first.join());
    EXPECT_TRUE(waitForRecord("C-STORE DIMSE reception of " + uid + " failed due to"));
    const auto uploads = records("dicom", 1);
    ASSERT_EQ(uploads.size(), 1U);
    const std::vector<std::string> sent = tap.dataSets();
    ASSERT_EQ(sent.size(), 1U);
    expectSameDataSet(bodyOf(uploads[0]), sent[0], uid, "1.2.840.10008.1.2.1");
    EXPECT_TRUE(waitEmpty(scpDir() / "receiving"));
    EXPECT_TRUE(waitEmpty(scpDir() / "incoming"));
    EXPECT_TRUE(waitEmpty(scpDir() / "processed"));
}

// A stop during a reception that stalls ends it: the listener shuts the
// association's connection instead of waiting for the data set's read time-out,
// and nothing of the reception is kept but its part, which the next start removes.
TEST_F(SCPCloudTest, AStopEndsAStalledReception) {
    startScp("retain_original");
    const std::string uid = "1.2.826.0.1.3680043.8.498.5002";
    const fs::path file = makeLargeImage(uid);
    edge::test::StalledSender sender(port_, file, "1.2.840.10008.5.1.4.1.1.2", uid);
    ASSERT_TRUE(sender.waitStalled());

    // Well below the 120 s the toolkit's read waits for the rest of the data set,
    // the sender is cut from outside, so that a stop that waits for it ends.
    std::promise<void> stopped;
    std::atomic<bool> late{false};
    std::thread watchdog([&, done = stopped.get_future()] {
        if (done.wait_for(60s) == std::future_status::ready) return;
        late = true;
        sender.cut();
    });
    scp_->deinit();
    stopped.set_value();
    watchdog.join();
    EXPECT_FALSE(late) << "the stop waited for the stalled reception";
    sender.cut();
    EXPECT_TRUE(sender.join());
    EXPECT_TRUE(fs::is_empty(scpDir() / "incoming"));
    EXPECT_TRUE(sim_->control({{"cmd", "received"}})["received"].empty());
    scp_.reset();
    startScp("retain_original");
    EXPECT_TRUE(fs::is_empty(scpDir() / "receiving"));
}

/// Names the listener folder of the child that runs SCPCloudChild below.
constexpr const char* kPoisonFolderVariable = "FERROW_TEST_POISON_SCP";


// The child of the next test: a listener on the given folder whose processing
// kills the process, as a codec crash or an out-of-memory kill would.
TEST(SCPCloudChild, DISABLED_ProcessingEndsTheProcess) {
    const char* folder = std::getenv(kPoisonFolderVariable);
    if (folder == nullptr) GTEST_SKIP() << "runs only as the child of the poison instance test";
    const char* argv[1] = {"FerrowTest"};
    quarn::Quarn::LibApp app{"Ferrow", 1, argv};
    const nlohmann::json scp = {{"path", folder},
                                {"port", quarn::test::freePort()},
                                {"associations", {{"threads", 2}, {"max_scan_wait", "20s"}}},
                                {"processing", {{"retry_interval", "50ms"}}}};
    quarn::conf::globalDoc().loadJson(
        {{"dicom", {{"processing_mode", "optimize"}}}, {"services", {{"dicom-scp", scp}}}});
    const auto killed = [](const quarncom::processing::Request&) -> bool {
        ::raise(SIGKILL);
        return false;
    };
    SCP listener("dicom-scp", SCP::Environment{edge::service::dcm::cloudLink(),
                                               quarn::file::Path(fs::path(folder) / "tmp"), killed});
    listener.init();
    std::this_thread::sleep_for(60s); // the processing ends the process long before
    ADD_FAILURE() << "the processing did not end the process";
}

TEST_F(SCPCloudTest, AnInstanceWhoseProcessingEndedTheProcessTwiceIsUploadedAsReceived) {
    const std::string uid = "1.2.826.0.1.3680043.8.498.4001";
    const fs::path source = dir_.path() / "poison.dcm";
    makeImages({{source, uid}});
    // A received file left in "incoming" (the plain form of the name: calling and
    // called AE title, peer, association).
    const std::string name = std::string("MODALITY\x7F" "FERROW\x7F" "10.0.0.9\x7F" "1") + ".dcm";
    fs::create_directories(scpDir() / "incoming");
    fs::copy_file(source, scpDir() / "incoming" / name);
    const std::string received = quarn::test::readFile(source);
    const fs::path record = scpDir() / "attempts" / (name + ".attempts");

    // Two runs that end in processing, each killed by it; the count of attempts
    // that never ended is on the disk after each.
    for (const char* count : {"1\n", "2\n"}) {
        const int status = quarn::test::runChildTest("SCPCloudChild.DISABLED_ProcessingEndsTheProcess",
                                                     kPoisonFolderVariable, scpDir().native());
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child wait status " << status;
        EXPECT_EQ(quarn::test::readFile(record), count);
        EXPECT_TRUE(fs::exists(scpDir() / "incoming" / name));
    }

    // The third run does not process it again: the original goes to the cloud.
    std::atomic<int> processed{0};
    startScp("optimize", [&](const quarncom::processing::Request&) -> bool {
        ++processed;
        return false;
    });
    const auto poisoned = waitForRecord("C-STORE processing " + uid + " ended the process 2 times, uploading");
    ASSERT_TRUE(poisoned);
    EXPECT_EQ(poisoned->level, quarn::log::Level::Error);
    EXPECT_THAT(poisoned->message, HasSubstr(name));
    ASSERT_TRUE(waitForRecord("C-STORE successful"));
    const auto uploads = records("dicom", 1);
    ASSERT_EQ(uploads.size(), 1U);
    EXPECT_THAT(std::string(uploads[0]["line"]), HasSubstr(uid));
    EXPECT_TRUE(bodyOf(uploads[0]) == received) << "the upload is not the file as received";
    EXPECT_EQ(processed, 0);
    EXPECT_TRUE(waitEmpty(scpDir() / "incoming"));
    EXPECT_FALSE(fs::exists(record));
}

/// The private creator elements at the top level of the DICOM file at `path`,
/// as the toolkit loads it (no check before it), and how many of them are the
/// gateway's own ("SOLVANE_PRIVATE" in group 0035).
std::pair<std::size_t, std::size_t> creatorsOf(const fs::path& path) {
    DcmFileFormat file;
    if (file.loadFile(path.c_str()).bad()) return {0, 0};
    DcmDataset& dataSet = *file.getDataset();
    std::size_t creators = 0;
    std::size_t own = 0;
    for (unsigned long i = 0; i < dataSet.card(); ++i) {
        DcmElement* element = dataSet.getElement(i);
        const DcmTagKey tag = element->getTag();
        if ((tag.getGroup() & 1) == 0 || tag.getElement() < 0x10 || tag.getElement() > 0xFF) continue;
        ++creators;
        OFString text;
        if (tag.getGroup() == 0x0035 && element->getOFString(text, 0, OFTrue).good() && text == "SOLVANE_PRIVATE")
            ++own;
    }
    return {creators, own};
}

/// The elements at the places of private creators of group 0035, (0035,0010) to
/// (0035,00FF), at the top level of the DICOM file at `path` as the toolkit loads
/// it, by element: the VR with the text of a string ("LO SOLVANE_PRIVATE"), the
/// items of a sequence ("SQ 1"), or the length of any other value ("US 0").
std::map<Uint16, std::string> creatorPlacesOf(const fs::path& path) {
    std::map<Uint16, std::string> places;
    DcmFileFormat file;
    if (file.loadFile(path.c_str()).bad()) return places;
    DcmDataset& dataSet = *file.getDataset();
    for (unsigned long i = 0; i < dataSet.card(); ++i) {
        DcmElement* element = dataSet.getElement(i);
        const DcmTagKey tag = element->getTag();
        if (tag.getGroup() != 0x0035 || tag.getElement() < 0x10 || tag.getElement() > 0xFF) continue;
        std::string text = DcmVR(element->ident()).getVRName();
        OFString value;
        if (!element->isLeaf())
            text += " " + std::to_string(static_cast<DcmSequenceOfItems*>(element)->card());
        else if (element->isaString() && element->getOFString(value, 0, OFTrue).good())
            text += " " + std::string(value.c_str());
        else
            text += " " + std::to_string(element->getLength());
        places[tag.getElement()] = text;
    }
    return places;
}

// Processing adds the gateway's own private block to what it rewrites: a CT that
// came with as many private creators as the bound reaches the cloud with one
// more. The gateway refused that copy itself, as one beyond the bound: dropped
// into its watched folder, it was rejected. It goes out as it is (processing
// keeps an instance that has the block; it adds no second creator). So does the
// copy of one that came with the gateway's creator already, behind a free place
// of group 0035: processing wrote a second creator of its own at the free place,
// one more than the check lets pass.
TEST_F(SCPCloudTest, TheCopyProcessingWroteOfAnInstanceAtTheBoundOfCreatorsGoesOutOfTheWatchedFolderAsItIs) {
    startScp("optimize");
    const std::string creators = "    for i in range({}):\n"
                                 "        ds.add_new((0x0011 + 2 * (i // 240), 0x10 + i % 240), 'LO', 'VENDOR')\n";
    const std::string ownAt11 = "    ds.add_new(0x00350011, 'LO', 'SOLVANE_PRIVATE')\n"
                                "    ds.add_new(0x00351101, 'LO', 'from elsewhere')\n";
    const struct {
        const char* name;
        std::string uid;
        std::string body;
        /// Creators and the gateway's own among them, sent and in the copy.
        std::pair<std::size_t, std::size_t> sent, copied;
    } cases[] = {
        {"crowded", "1.2.826.0.1.3680043.8.498.6001", fmt::format(fmt::runtime(creators), 256), {256, 0}, {257, 1}},
        {"crowded-own", "1.2.826.0.1.3680043.8.498.6002", fmt::format(fmt::runtime(creators), 256) + ownAt11,
         {257, 1}, {257, 1}},
        {"own", "1.2.826.0.1.3680043.8.498.6003", fmt::format(fmt::runtime(creators), 255) + ownAt11, {256, 1},
         {256, 1}},
    };
    std::vector<fs::path> files;
    for (const auto& c : cases) {
        const fs::path file = dir_.path() / (std::string(c.name) + ".dcm");
        makeImages({{file, c.uid}}, c.body + "    save(ds, path)");
        ASSERT_EQ(creatorsOf(file), c.sent) << c.name;
        files.push_back(file);
    }
    const auto stored = storescu(port_, "-aet MODALITY -aec FERROW", files);
    ASSERT_EQ(stored.status, 0) << stored.out;
    EXPECT_EQ(successes(stored.out), std::size(cases)) << stored.out;
    const auto uploads = records("dicom", std::size(cases));
    ASSERT_EQ(uploads.size(), std::size(cases));
    std::map<std::string, std::string> copies; // by SOP Instance UID
    // The sequence numbers of the uploads from the listener.
    std::vector<nlohmann::json> firstSeqs;
    const auto fromListener = [&](const nlohmann::json& r) {
        return std::find(firstSeqs.begin(), firstSeqs.end(), r["seq"]) != firstSeqs.end();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& upload : uploads) {
            if (std::string(upload["line"]).find("|" + c.uid + ".dcm|") == std::string::npos) continue;
            copies[c.uid] = bodyOf(upload);
            firstSeqs.push_back(upload["seq"]);
        }
        ASSERT_TRUE(copies.contains(c.uid));
        const fs::path copyFile = dir_.path() / (std::string(c.name) + "-copy.dcm");
        quarn::test::writeFile(copyFile, copies[c.uid]);
        ASSERT_EQ(creatorsOf(copyFile), c.copied) << "the cloud got no processed copy";
    }
    scp_.reset();

    // The watched folder of a gateway in optimize mode, with the real processing.
    startFolder("optimize");
    for (const auto& c : cases)
        fs::rename(dir_.path() / (std::string(c.name) + "-copy.dcm"), watched() / (std::string(c.name) + ".dcm"));
    // Each uploaded again, or rejected.
    const auto settled = [&] {
        std::size_t done = 0;
        const auto seen = sim_->control({{"cmd", "received"}, {"bodies", false}})["received"];
        for (const auto& c : cases) {
            if (fs::exists(watched() / "rejected" / (std::string(c.name) + ".dcm"))) {
                ++done;
                continue;
            }
            for (const auto& r : seen)
                if (r["verb"] == "dicom" && r["result"] == "ok" && !fromListener(r) &&
                    std::string(r["line"]).find("|" + c.uid + ".dcm|") != std::string::npos) {
                    ++done;
                    break;
                }
        }
        return done == std::size(cases);
    };
    for (int i = 0; i < 600 && !settled(); ++i) std::this_thread::sleep_for(100ms);
    const auto all = sim_->control({{"cmd", "received"}})["received"];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(fs::exists(watched() / "rejected" / (std::string(c.name) + ".dcm")))
            << "the gateway rejected its own copy";
        std::size_t again = 0;
        for (const auto& r : all) {
            if (r["verb"] != "dicom" || r["result"] != "ok" || fromListener(r) ||
                std::string(r["line"]).find("|" + c.uid + ".dcm|") == std::string::npos)
                continue;
            ++again;
            EXPECT_TRUE(bodyOf(r) == copies[c.uid]) << "the copy did not go out as it is";
        }
        EXPECT_EQ(again, 1U);
    }
}

// Odd groups of data written before private creators existed hold values that are
// no text at the places of creators: a CT with a sequence of one empty item at
// (0035,0012) was answered 0xC000 in either processing mode, as its search for
// the gateway's block could not read the sequence as a creator. Such instances,
// with sequences, numbers (empty ones too) and bytes at (0035,0010) to
// (0035,0012), are stored by the listener and taken by the watched folder in
// either mode, and none is rejected. Kept as they came, they go out as they
// came; processed, the copy keeps every one of those values and holds the
// gateway's creator at the first free place.
TEST_F(SCPCloudTest, InstancesWithValuesThatAreNoTextAtThePlacesOfCreatorsAreStoredAndTakenInEitherMode) {
    const struct {
        const char* name;
        std::string uid;
        std::string body;
        /// The elements at the places of creators as sent (creatorPlacesOf), and
        /// the free one where processing writes the gateway's creator.
        std::map<Uint16, std::string> sent;
        Uint16 own;
    } cases[] = {
        {"sq12", "1.2.826.0.1.3680043.8.498.6101",
         "    ds.add_new(0x00350012, 'SQ', Sequence([Dataset()]))\n", {{0x12, "SQ 1"}}, 0x10},
        {"sq11-un12", "1.2.826.0.1.3680043.8.498.6102",
         "    ds.add_new(0x00350011, 'SQ', Sequence([Dataset()]))\n"
         "    ds.add_new(0x00350012, 'UN', b'\\x01\\x02\\x03\\x04')\n",
         {{0x11, "SQ 1"}, {0x12, "UN 4"}}, 0x10},
        {"us11-fd12", "1.2.826.0.1.3680043.8.498.6103",
         "    ds.add_new(0x00350011, 'US', None)\n"
         "    ds.add_new(0x00350012, 'FD', None)\n",
         {{0x11, "US 0"}, {0x12, "FD 0"}}, 0x10},
        {"ob10-fd11", "1.2.826.0.1.3680043.8.498.6104",
         "    ds.add_new(0x00350010, 'OB', b'SOLVANE_PRIVATE ')\n"
         "    ds.add_new(0x00350011, 'FD', 1.5)\n",
         {{0x10, "OB 16"}, {0x11, "FD 8"}}, 0x12},
    };
    std::vector<fs::path> files;
    for (const auto& c : cases) {
        const fs::path file = dir_.path() / (std::string(c.name) + ".dcm");
        makeImages({{file, c.uid}}, "    from pydicom.sequence import Sequence\n" + c.body + "    save(ds, path)");
        ASSERT_EQ(creatorPlacesOf(file), c.sent) << c.name;
        files.push_back(file);
    }
    /// The uploads that reached the cloud from the AE titles `titles`
    /// ("called|calling"), by SOP Instance UID.
    const auto uploadsFrom = [&](const std::string& titles, bool bodies) {
        std::map<std::string, nlohmann::json> found;
        const nlohmann::json received = sim_->control({{"cmd", "received"}, {"bodies", bodies}})["received"];
        for (const auto& r : received) {
            const std::string line = r["line"];
            if (r["verb"] != "dicom" || r["result"] != "ok" || line.find("|" + titles + "|") == std::string::npos)
                continue;
            for (const auto& c : cases)
                if (line.find("|" + c.uid + ".dcm|") != std::string::npos) found[c.uid] = r;
        }
        return found;
    };
    for (const std::string mode : {"retain_original", "optimize"}) {
        SCOPED_TRACE(mode);
        sim_->control({{"cmd", "reset"}});
        // Kept as they came, they go out as sent; processed, with the gateway's creator.
        const auto expectCopy = [&](const auto& c, const std::string& body, const char* from) {
            const fs::path copy = dir_.path() / (std::string(c.name) + "-" + from + ".dcm");
            quarn::test::writeFile(copy, body);
            auto expected = c.sent;
            if (mode == "optimize") expected[c.own] = "LO SOLVANE_PRIVATE";
            EXPECT_EQ(creatorPlacesOf(copy), expected) << c.name << " from the " << from;
            if (mode == "retain_original" && std::string(from) == "folder") {
                EXPECT_TRUE(body == quarn::test::readFile(dir_.path() / (std::string(c.name) + ".dcm")))
                    << c.name << " did not go out of the folder as it is";
            }
        };

        startScp(mode);
        const auto stored = storescu(port_, "-aet MODALITY -aec FERROW", files);
        ASSERT_EQ(stored.status, 0) << stored.out;
        ASSERT_EQ(successes(stored.out), std::size(cases)) << stored.out;
        const auto uploads = records("dicom", std::size(cases));
        ASSERT_EQ(uploads.size(), std::size(cases));
        const auto fromListener = uploadsFrom("FERROW|MODALITY", true);
        for (const auto& c : cases) {
            ASSERT_TRUE(fromListener.contains(c.uid)) << c.name;
            expectCopy(c, bodyOf(fromListener.at(c.uid)), "listener");
        }
        scp_.reset();

        startFolder(mode);
        for (const auto& c : cases) {
            const fs::path staged = dir_.path() / (std::string(c.name) + "-staged.dcm");
            fs::copy_file(dir_.path() / (std::string(c.name) + ".dcm"), staged, fs::copy_options::overwrite_existing);
            fs::rename(staged, watched() / (std::string(c.name) + ".dcm"));
        }
        // Each uploaded, or rejected.
        const auto settled = [&] {
            std::size_t done = uploadsFrom("Export|Export", false).size();
            for (const auto& c : cases) done += fs::exists(watched() / "rejected" / (std::string(c.name) + ".dcm"));
            return done == std::size(cases);
        };
        for (int i = 0; i < 600 && !settled(); ++i) std::this_thread::sleep_for(100ms);
        const auto fromFolder = uploadsFrom("Export|Export", true);
        for (const auto& c : cases) {
            EXPECT_FALSE(fs::exists(watched() / "rejected" / (std::string(c.name) + ".dcm"))) << c.name;
            ASSERT_TRUE(fromFolder.contains(c.uid)) << c.name;
            expectCopy(c, bodyOf(fromFolder.at(c.uid)), "folder");
        }
        folder_.reset();
    }
}

} // namespace
