// The DICOM listener against the toolkit's own tools (echoscu, storescu,
// findscu) with a fake cloud service: verification, storage of several transfer
// syntaxes down to the upload, refusals of unsafe input and of repeats, the
// start-up scan after a restart, and a prompt stop with associations open.

#include "edgeLib/service/dicom/SCP.h"
#include "edgeLib/service/dicom/cstore.h"
#include "libquarncom/dcmtk/init.h"
#include "libquarncom/test/support/tools.h"
#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/file/Stream.h"
#include "quarnLib/init.h"
#include "quarnLib/string/base64.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/TempFolder.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/assoc.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <mutex>
#include <thread>

namespace {

using edge::service::dcm::SCP;
using quarn::test::IsOk;
using quarncom::test::quote;
using quarncom::test::run;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Runtime : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_THAT(quarn::init(), IsOk());
        quarncom::init();
    }
    void TearDown() override {
        quarncom::deinit();
        quarn::deinit();
    }
};
[[maybe_unused]] ::testing::Environment* const runtime = ::testing::AddGlobalTestEnvironment(new Runtime);

/// The cloud service as the listener sees it: it records what it is sent and
/// fails as the test tells it.
class FakeCloud {
public:
    struct Upload {
        std::string name;
        quarn::conn::AETitles aeTitles;
        std::string peer;
        std::string bytes;
    };

    edge::service::dcm::CloudLink link() {
        return {[this](const quarn::conn::AETitles&) {
                    const std::lock_guard lock(mutex_);
                    if (echoFails_)
                        throw quarn::makeError(quarn::error::Code::ConnectFailed, quarn::string::Str("cloud is down"));
                },
                [this](quarn::file::Stream& stream, quarn::string::StrView name, const quarn::conn::AETitles& titles,
                       quarn::string::StrView peer) {
                    std::string bytes;
                    char buffer[65536];
                    std::size_t n = 0;
                    while ((n = std::fread(buffer, 1, sizeof buffer, stream.file())) > 0) bytes.append(buffer, n);
                    {
                        const std::lock_guard lock(mutex_);
                        ++attempts_;
                        if (refuse_) throw quarn::makeError(quarn::error::Code::ConnNo, quarn::string::Str("NO"));
                        if (uploadsFail_)
                            throw quarn::makeError(quarn::error::Code::ConnectFailed, quarn::string::Str("cloud is down"));
                        uploads_.push_back({std::string(name), titles, std::string(peer), std::move(bytes)});
                    }
                    changed_.notify_all();
                }};
    }

    void echoFails(bool fails) {
        const std::lock_guard lock(mutex_);
        echoFails_ = fails;
    }
    void uploadsFail(bool fail) {
        const std::lock_guard lock(mutex_);
        uploadsFail_ = fail;
    }
    void refuse(bool refuse) {
        const std::lock_guard lock(mutex_);
        refuse_ = refuse;
    }
    int attempts() {
        const std::lock_guard lock(mutex_);
        return attempts_;
    }
    /// Waits up to 60 s for `n` uploads and returns what arrived.
    std::vector<Upload> waitUploads(std::size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 60s, [&] { return uploads_.size() >= n; });
        return uploads_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool echoFails_ = false;
    bool uploadsFail_ = false;
    bool refuse_ = false;
    int attempts_ = 0;
    std::vector<Upload> uploads_;
};

/// A TCP port that was free a moment ago.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

std::vector<fs::path> filesIn(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) files.push_back(e.path());
    return files;
}

class SCPTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        port_ = freePort();
        configure({});
        quarn::log::options().level = quarn::log::Level::Info;
    }
    void TearDown() override {
        scp_.reset();
        quarn::conf::globalDoc().loadJson(nullptr);
    }

    /// The listener's settings, with `extra` merged into "services.dicom-scp".
    void configure(const nlohmann::json& extra) {
        nlohmann::json scp = {{"path", scpDir().native()},
                              {"port", port_},
                              {"associations", {{"threads", 4}, {"max_scan_wait", "20s"}}},
                              {"processing", {{"retry_interval", "50ms"}}},
                              {"upload", {{"retry_interval", "50ms"}, {"max_retries", 1}}}};
        if (extra.is_object()) scp.merge_patch(extra);
        quarn::conf::globalDoc().loadJson(
            {{"dicom", {{"processing_mode", "retain_original"}}}, {"services", {{"dicom-scp", scp}}}});
    }

    fs::path scpDir() const { return dir_.path() / "scp"; }
    fs::path incoming() const { return scpDir() / "incoming"; }
    fs::path processed() const { return scpDir() / "processed"; }

    /// Starts a listener and waits until it accepts associations.
    void startScp() {
        scp_ = std::make_unique<SCP>("dicom-scp", SCP::Environment{cloud_.link(), quarn::file::Path(dir_.path() / "tmp")});
        ASSERT_NO_THROW(scp_->init());
        ASSERT_TRUE(waitForRecord("Accepting assocations"));
    }

    bool waitForRecord(const std::string& text, std::chrono::seconds limit = 30s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (indexOf(text) >= 0) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    /// The index of the first record whose message begins with `text`, or -1.
    int indexOf(const std::string& text) {
        const auto records = capture_.records();
        for (std::size_t i = 0; i < records.size(); ++i)
            if (records[i].message.starts_with(text)) return static_cast<int>(i);
        return -1;
    }
    std::optional<quarn::test::Record> record(const std::string& text) {
        for (const auto& r : capture_.records())
            if (r.message.starts_with(text)) return r;
        return std::nullopt;
    }

    /// A small CT image saved as `name`, transcoded to `syntax` by the toolkit's tools.
    fs::path makeImage(const std::string& name, const std::string& uid, const std::string& syntax = "") {
        const fs::path base = dir_.path() / ("src-" + name);
        const fs::path path = dir_.path() / name;
        const auto made = quarncom::test::python(quarncom::test::kPrelude +
                                                     "ds = image(12, rows=64, cols=64)\n"
                                                     "ds.SOPClassUID = '1.2.840.10008.5.1.4.1.1.2'\n"
                                                     "ds.Modality = 'CT'\n"
                                                     "ds.SOPInstanceUID = sys.argv[2]\n"
                                                     "save(ds, sys.argv[1])",
                                                 {base.native(), uid});
        EXPECT_EQ(made.status, 0) << made.out;
        std::string tool = "cp";
        if (syntax == "implicit") tool = "dcmconv +ti";
        if (syntax == "bigendian") tool = "dcmconv +tb";
        if (syntax == "deflated") tool = "dcmconv +td";
        if (syntax == "jpeg-lossless") tool = "dcmcjpeg";
        if (syntax == "rle") tool = "dcmcrle";
        const auto converted = run(tool + " " + quote(base.native()) + " " + quote(path.native()));
        EXPECT_EQ(converted.status, 0) << converted.out;
        return path;
    }

    quarncom::test::Ran storescu(const std::vector<fs::path>& files, const std::string& options = "") {
        std::string line = "storescu -v " + options + " 127.0.0.1 " + std::to_string(port_);
        for (const auto& f : files) line += " " + quote(f.native());
        return run(line);
    }

    bool waitEmpty(const fs::path& folder) {
        for (int i = 0; i < 1500; ++i) {
            if (filesIn(folder).empty()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    const char* argv_[1] = {"/opt/ferrow/bin/edge-tests"};
    quarn::Quarn::LibApp app_{"Ferrow", 1, argv_}; // configuration texts expand through it
    quarn::test::TempFolder dir_;
    int port_ = 0;
    FakeCloud cloud_;
    quarn::test::ScopedCapture capture_;
    std::unique_ptr<SCP> scp_;
};

TEST_F(SCPTest, EchoIsAnsweredByTheCloudCheck) {
    startScp();
    const auto ok = run("echoscu -v 127.0.0.1 " + std::to_string(port_));
    EXPECT_EQ(ok.status, 0) << ok.out;
    EXPECT_THAT(ok.out, HasSubstr("Received Echo Response (Success)"));

    cloud_.echoFails(true);
    const auto failed = run("echoscu -v 127.0.0.1 " + std::to_string(port_));
    EXPECT_THAT(failed.out, HasSubstr("0xc000"));
    EXPECT_TRUE(waitForRecord("Failed cloud connectivity check for C-ECHO"));
    EXPECT_TRUE(waitForRecord("Handler aborting association"));
}

TEST_F(SCPTest, StoredInstancesReachTheUploadAsTheyWereSent) {
    startScp();
    struct Case {
        const char* syntax;
        const char* uid;
        const char* propose; // what storescu proposes, so that the syntax arrives unchanged
    };
    std::vector<fs::path> files;
    std::map<std::string, fs::path> byUid;
    for (const Case& c : {Case{"", "1.2.826.0.1.1", ""}, Case{"implicit", "1.2.826.0.1.2", "-xi"},
                          Case{"bigendian", "1.2.826.0.1.3", "-xb"}, Case{"jpeg-lossless", "1.2.826.0.1.4", "-xs"},
                          Case{"rle", "1.2.826.0.1.5", "-xr"}, Case{"deflated", "1.2.826.0.1.6", "-xd"}}) {
        SCOPED_TRACE(c.uid);
        files.push_back(makeImage(std::string("img") + c.uid + ".dcm", c.uid, c.syntax));
        byUid[c.uid] = files.back();
        const auto sent = storescu({files.back()}, std::string("-aet MODALITY -aec FERROW ") + c.propose);
        EXPECT_EQ(sent.status, 0) << sent.out;
        EXPECT_THAT(sent.out, HasSubstr("Received Store Response (Success)"));
    }

    const auto uploads = cloud_.waitUploads(files.size());
    ASSERT_EQ(uploads.size(), files.size());
    for (const auto& upload : uploads) {
        SCOPED_TRACE(upload.name);
        ASSERT_TRUE(byUid.contains(upload.name));
        EXPECT_EQ(upload.aeTitles.calling, "MODALITY");
        EXPECT_EQ(upload.aeTitles.called, "FERROW");
        EXPECT_EQ(upload.peer, "127.0.0.1");
        // The data set arrives exactly as it was sent (the meta header is the listener's).
        const fs::path got = dir_.path() / ("got-" + upload.name);
        std::ofstream(got, std::ios::binary) << upload.bytes;
        const auto same = quarncom::test::python(
            "import sys, pydicom\n"
            "a = pydicom.dcmread(sys.argv[1]); b = pydicom.dcmread(sys.argv[2])\n"
            "assert a.file_meta.TransferSyntaxUID == b.file_meta.TransferSyntaxUID\n"
            "assert a == b\n"
            "assert a.PixelData == b.PixelData\n",
            {byUid[upload.name].native(), got.native()});
        EXPECT_EQ(same.status, 0) << same.out;
    }
    EXPECT_TRUE(waitEmpty(incoming()));
    EXPECT_TRUE(waitEmpty(processed()));

    const auto delivered = record("C-STORE successful");
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->fields.size(), 12U);
    for (const auto& [key, value] : delivered->fields) EXPECT_TRUE(value.is_string()) << key;
}

TEST_F(SCPTest, TheIncomingNameHoldsTheAssociationsFields) {
    cloud_.uploadsFail(true);
    configure({{"processing", {{"max_retries", 0}, {"retry_interval", "1h"}}}});
    startScp();
    const auto file = makeImage("one.dcm", "1.2.826.0.2.1");
    // Processing that keeps the instance would move it on: hold it in "incoming"
    // by making the processed folder unusable.
    fs::remove_all(processed());
    std::ofstream(processed()) << "not a folder";
    EXPECT_EQ(storescu({file}, "-aet MODALITY").status, 0);
    std::vector<fs::path> names;
    for (int i = 0; i < 500 && names.empty(); ++i) {
        names = filesIn(incoming());
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(names.size(), 1U);
    EXPECT_EQ(names[0].extension(), ".dcm");
    const auto decoded =
        quarn::string::base64Decode<quarn::string::Base64UrlUnpadded>(names[0].stem().native());
    ASSERT_TRUE(decoded.hasValue());
    const std::string bytes(reinterpret_cast<const char*>(decoded->data()), decoded->size());
    EXPECT_THAT(bytes, ::testing::StartsWith("MODALITY\x7F" "ANY-SCP\x7F" "127.0.0.1\x7F"));
    fs::remove(processed());
}

TEST_F(SCPTest, UnsafeUIDsAndAETitlesAreReadAndRefusedWithNothingWritten) {
    startScp();
    // (storescu cuts a longer UID to 64 characters itself; that check is IncomingNameTest's.)
    for (const std::string& uid : {std::string("../x"), std::string("1.2\x01" "3"), std::string("1.2/3")}) {
        SCOPED_TRACE(uid);
        const auto file = makeImage("bad.dcm", uid);
        const auto sent = storescu({file});
        EXPECT_THAT(sent.out, HasSubstr("Received Store Response (Error: CannotUnderstand)")); // 0xC000
        fs::remove(file);
    }
    const auto good = makeImage("good.dcm", "1.2.826.0.3.1");
    const auto sent = storescu({good}, "-aet 'A|B'");
    EXPECT_THAT(sent.out, HasSubstr("Received Store Response (Error: CannotUnderstand)"));
    EXPECT_TRUE(waitForRecord("C-STORE refused"));
    EXPECT_TRUE(filesIn(incoming()).empty());
    EXPECT_TRUE(filesIn(processed()).empty());
    EXPECT_EQ(cloud_.attempts(), 0);
}

TEST_F(SCPTest, ARepeatInThePipelineIsDiscardedUnlessItComesFromAnotherPair) {
    cloud_.uploadsFail(true);
    startScp();
    const auto file = makeImage("rep.dcm", "1.2.826.0.4.1");
    const quarn::conn::AETitles first("MODALITY", "ANY-SCP");
    const quarn::conn::AETitles other("OTHER", "ANY-SCP");

    EXPECT_EQ(storescu({file}, "-aet MODALITY").status, 0);
    const auto repeat = storescu({file}, "-aet MODALITY");
    EXPECT_THAT(repeat.out, HasSubstr("0xb780"));
    EXPECT_TRUE(waitForRecord("C-STORE successful, DIMSE reception considered success (already in local pipeline)"));
    const auto again = storescu({file}, "-aet OTHER");
    EXPECT_THAT(again.out, HasSubstr("Received Store Response (Success)"));
    EXPECT_EQ(scp_->registrations("1.2.826.0.4.1", first), 1U);
    EXPECT_EQ(scp_->registrations("1.2.826.0.4.1", other), 1U);
    EXPECT_EQ(filesIn(incoming()).size() + filesIn(processed()).size(), 2U);

    cloud_.uploadsFail(false);
    const auto uploads = cloud_.waitUploads(2);
    ASSERT_EQ(uploads.size(), 2U);
    EXPECT_NE(uploads[0].aeTitles.calling, uploads[1].aeTitles.calling);
    EXPECT_TRUE(waitEmpty(processed()));
    for (int i = 0; i < 1000 && scp_->registrations("1.2.826.0.4.1", first) + scp_->registrations("1.2.826.0.4.1", other) != 0;
         ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(scp_->registrations("1.2.826.0.4.1", first), 0U);
    EXPECT_EQ(scp_->registrations("1.2.826.0.4.1", other), 0U);
}

TEST_F(SCPTest, ACloudRefusalCountsAsDeliveredAndRemovesTheFile) {
    cloud_.refuse(true);
    startScp();
    const auto file = makeImage("no.dcm", "1.2.826.0.5.1");
    EXPECT_EQ(storescu({file}).status, 0);
    EXPECT_TRUE(waitForRecord("C-STORE successful, repeat"));
    EXPECT_TRUE(waitEmpty(processed()));
    EXPECT_EQ(scp_->registrations("1.2.826.0.5.1", quarn::conn::AETitles("STORESCU", "ANY-SCP")), 0U);
}

TEST_F(SCPTest, TheStartUpScanQueuesLeftOversBeforeAcceptingAssociations) {
    cloud_.uploadsFail(true);
    startScp();
    const auto a = makeImage("a.dcm", "1.2.826.0.6.1");
    const auto b = makeImage("b.dcm", "1.2.826.0.6.2");
    EXPECT_EQ(storescu({a, b}).status, 0);
    for (int i = 0; i < 500 && filesIn(processed()).size() < 2; ++i) std::this_thread::sleep_for(10ms);
    scp_.reset();
    ASSERT_EQ(filesIn(processed()).size(), 2U);
    std::ofstream(incoming() / "notes.txt") << "left by an operator";
    // A received file in the plain form of the name, still to be processed.
    const std::string plain = std::string("MOD\x7F" "FERROW\x7F" "10.0.0.9\x7F" "1") + ".dcm";
    fs::copy_file(makeImage("c.dcm", "1.2.826.0.6.3"), incoming() / plain);

    capture_.sink().clear();
    cloud_.uploadsFail(false);
    startScp();
    const int uploader = indexOf("Left-over files scan completed for uploader added=2");
    const int processor = indexOf("Left-over files scan completed for processor added=1");
    const int accepting = indexOf("Accepting assocations");
    ASSERT_GE(uploader, 0);
    ASSERT_GE(processor, 0);
    EXPECT_LT(uploader, processor);
    EXPECT_LT(processor, accepting);
    const auto invalid = record("Invalid left-over file");
    ASSERT_TRUE(invalid);
    EXPECT_THAT(invalid->fields.at("path").get<std::string>(), HasSubstr("notes.txt"));

    const auto uploads = cloud_.waitUploads(3);
    ASSERT_EQ(uploads.size(), 3U);
    std::set<std::string> peers;
    for (const auto& u : uploads) peers.insert(u.peer);
    EXPECT_EQ(peers, (std::set<std::string>{"127.0.0.1", "10.0.0.9"}));
    EXPECT_TRUE(waitEmpty(processed()));
    EXPECT_TRUE(fs::exists(incoming() / "notes.txt"));
}

/// An association of this process's own, proposing Verification.
class IdleAssociation {
public:
    explicit IdleAssociation(int port) {
        if (ASC_initializeNetwork(NET_REQUESTOR, 0, 10, &net_).bad()) return;
        T_ASC_Parameters* params = nullptr;
        ASC_createAssociationParameters(&params, ASC_DEFAULTMAXPDU);
        ASC_setAPTitles(params, "IDLE", "ANY-SCP", nullptr);
        ASC_setPresentationAddresses(params, "localhost", ("127.0.0.1:" + std::to_string(port)).c_str());
        const char* syntaxes[] = {UID_LittleEndianImplicitTransferSyntax};
        ASC_addPresentationContext(params, 1, UID_VerificationSOPClass, syntaxes, 1);
        if (ASC_requestAssociation(net_, params, &association_).bad()) return;
        accepted_ = ASC_countAcceptedPresentationContexts(association_->params) == 1;
    }
    ~IdleAssociation() {
        if (association_ != nullptr) {
            ASC_abortAssociation(association_);
            ASC_destroyAssociation(&association_);
        }
        if (net_ != nullptr) ASC_dropNetwork(&net_);
    }
    bool accepted() const { return accepted_; }

private:
    T_ASC_Network* net_ = nullptr;
    T_ASC_Association* association_ = nullptr;
    bool accepted_ = false;
};

TEST_F(SCPTest, IdlePeersHoldNothingUpAndTheStopIsPrompt) {
    startScp();
    // A connection that never sends its request does not keep echoscu waiting.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const auto echo = run("echoscu 127.0.0.1 " + std::to_string(port_));
    EXPECT_EQ(echo.status, 0) << echo.out;

    IdleAssociation idle(port_);
    ASSERT_TRUE(idle.accepted());
    const auto before = std::chrono::steady_clock::now();
    scp_->deinit();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_TRUE(waitForRecord("DIMSE failure (aborting association"));
    ::close(silent);
}

TEST_F(SCPTest, NegotiationRefusesWhatIsNotServed) {
    startScp();
    // A query class outside the table: no acceptable context.
    const auto patientRoot = run("findscu -v -P -k 0008,0052=PATIENT 127.0.0.1 " + std::to_string(port_));
    EXPECT_THAT(patientRoot.out, HasSubstr("Rejected Permanent"));
    EXPECT_THAT(patientRoot.out, HasSubstr("No Reason"));
    EXPECT_TRUE(waitForRecord("No acceptable Presentation Contexts for association:"));

    // The worklist context is accepted; its query is not served yet and ends the association.
    const auto worklist = run("findscu -v -W -k 0010,0010 127.0.0.1 " + std::to_string(port_));
    EXPECT_THAT(worklist.out, HasSubstr("Association Accepted"));
    EXPECT_TRUE(waitForRecord("Handler aborting association"));
    const auto aborted = record("Handler aborting association");
    ASSERT_TRUE(aborted);
    EXPECT_THAT(aborted->message, HasSubstr("unhandled C-FIND request 1.2.840.10008.5.1.4.31"));

    // The port is taken: a second listener fails to start.
    SCP second("dicom-scp", SCP::Environment{cloud_.link(), quarn::file::Path(dir_.path() / "tmp")});
    EXPECT_THROW(second.init(), quarn::Error);
    second.deinit();
}

} // namespace

namespace {

TEST_F(SCPTest, ABusyListenerRefusesTransiently) {
    configure({{"associations", {{"threads", 1}}}});
    startScp();
    IdleAssociation busy(port_);
    ASSERT_TRUE(busy.accepted());
    const auto refused = run("echoscu -v 127.0.0.1 " + std::to_string(port_));
    EXPECT_THAT(refused.out, HasSubstr("Rejected Transient"));
    EXPECT_THAT(refused.out, HasSubstr("Local Limit Exceeded"));
    EXPECT_TRUE(waitForRecord("Could not handle association"));
}

} // namespace
