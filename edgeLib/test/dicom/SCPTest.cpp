// The DICOM listener against the toolkit's own tools (echoscu, storescu,
// findscu) with a fake cloud service: verification, storage of several transfer
// syntaxes down to the upload, refusals of unsafe input and of repeats, the
// start-up scan after a restart, a prompt stop with associations open, the
// flushes before a received file's name goes, and stage settings refused at load;
// receptions that end short or do not match their request, and private modes;
// PDUs whose bytes come seconds apart, stop part-way or trickle.

#include "edgeLib/service/dicom/Dir.h"
#include "edgeLib/service/dicom/SCP.h"
#include "edgeLib/service/dicom/cstore.h"
#include "edgeLib/test/dicom/RawDimse.h"
#include "edgeLib/test/dicom/WireTap.h"
#include "libquarncom/dcmtk/init.h"
#include "libquarncom/dicom/Request.h"
#include "libquarncom/dcmtk/inflated.h"
#include "libquarncom/dcmtk/nesting.h"
#include "libquarncom/test/support/deflate.h"
#include "libquarncom/test/support/manyObjects.h"
#include "libquarncom/test/support/nested.h"
#include "libquarncom/test/support/outOfOrder.h"
#include "libquarncom/test/support/oversized.h"
#include "libquarncom/test/support/tools.h"
#include "libquarncom/test/support/trickle.h"
#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/file/Stream.h"
#include "quarnLib/init.h"
#include "quarnLib/string/base64.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/SelfTrace.h"
#include "quarnLib/test/support/TempFolder.h"
#include "quarnLib/test/support/fileContents.h"
#include "quarnLib/test/support/freePort.h"
#include "quarnLib/test/support/peakMemory.h"
#include "quarnLib/util/Scope.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcvrobow.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <regex>
#include <string_view>
#include <thread>
#include <vector>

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
        return {[this](const quarn::conn::AETitles&) -> quarn::Error {
                    const std::lock_guard lock(mutex_);
                    if (echoFails_)
                        return quarn::makeError(quarn::error::Code::ConnectFailed, quarn::string::Str("cloud is down"));
                    return quarn::Error();
                },
                [this](quarn::file::Stream& stream, quarn::string::StrView name, const quarn::conn::AETitles& titles,
                       quarn::string::StrView peer) -> quarn::Error {
                    std::string bytes;
                    char buffer[65536];
                    std::size_t n = 0;
                    while ((n = std::fread(buffer, 1, sizeof buffer, stream.file())) > 0) bytes.append(buffer, n);
                    {
                        const std::lock_guard lock(mutex_);
                        ++attempts_;
                        if (refuse_) return quarn::makeError(quarn::error::Code::ConnNo, quarn::string::Str("NO"));
                        if (uploadsFail_)
                            return quarn::makeError(quarn::error::Code::ConnectFailed,
                                                    quarn::string::Str("cloud is down"));
                        uploads_.push_back({std::string(name), titles, std::string(peer), std::move(bytes)});
                    }
                    changed_.notify_all();
                    return quarn::Error();
                },
                // An empty worklist.
                [](quarn::string::StrView) -> quarn::ErrorOr<std::vector<nlohmann::json>> {
                    return std::vector<nlohmann::json>{};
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
        port_ = quarn::test::freePort();
        configure({});
        quarn::log::options().level = quarn::log::Level::Info;
    }
    void TearDown() override {
        scp_.reset();
        quarn::conf::globalDoc().loadJson(nullptr);
    }

    /// The listener's settings, with `extra` merged into "services.dicom-scp" and
    /// `services` into "services" (the sections of other services).
    void configure(const nlohmann::json& extra, const nlohmann::json& services = {}) {
        nlohmann::json scp = {{"path", scpDir().native()},
                              {"port", port_},
                              {"associations", {{"threads", 4}, {"max_scan_wait", "20s"}}},
                              {"processing", {{"retry_interval", "50ms"}}},
                              {"upload", {{"retry_interval", "50ms"}, {"max_retries", 1}}}};
        if (extra.is_object()) scp.merge_patch(extra);
        nlohmann::json all = {{"dicom-scp", scp}};
        if (services.is_object()) all.merge_patch(services);
        quarn::conf::globalDoc().loadJson({{"dicom", {{"processing_mode", "retain_original"}}}, {"services", all}});
    }

    fs::path scpDir() const { return dir_.path() / "scp"; }
    fs::path incoming() const { return scpDir() / "incoming"; }
    fs::path receiving() const { return scpDir() / "receiving"; }
    fs::path processed() const { return scpDir() / "processed"; }

    /// Starts a listener and waits until it accepts associations.
    void startScp() {
        scp_ = std::make_unique<SCP>("dicom-scp",
                                     SCP::Environment{cloud_.link(), quarn::file::Path(dir_.path() / "tmp"), process_});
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

    /// Small CT images, one per (name, SOP Instance UID, transfer syntax), made by one
    /// Python run and transcoded by the toolkit's tools.
    std::vector<fs::path> makeImages(const std::vector<std::array<std::string, 3>>& specs) {
        std::vector<std::string> args;
        for (const auto& [name, uid, syntax] : specs) {
            args.push_back((dir_.path() / ("src-" + name)).native());
            args.push_back(uid);
        }
        const auto made = quarncom::test::python(quarncom::test::kPrelude +
                                                     "for path, uid in zip(sys.argv[1::2], sys.argv[2::2]):\n"
                                                     "    ds = image(12, rows=64, cols=64)\n"
                                                     "    ds.SOPClassUID = '1.2.840.10008.5.1.4.1.1.2'\n"
                                                     "    ds.Modality = 'CT'\n"
                                                     "    ds.SOPInstanceUID = uid\n"
                                                     "    save(ds, path)",
                                                 args);
        EXPECT_EQ(made.status, 0) << made.out;
        std::vector<fs::path> paths;
        for (const auto& [name, uid, syntax] : specs) {
            const fs::path base = dir_.path() / ("src-" + name);
            const fs::path path = dir_.path() / name;
            std::string tool = "cp";
            if (syntax == "implicit") tool = "dcmconv +ti";
            if (syntax == "bigendian") tool = "dcmconv +tb";
            if (syntax == "deflated") tool = "dcmconv +td";
            if (syntax == "jpeg-lossless") tool = "dcmcjpeg";
            if (syntax == "rle") tool = "dcmcrle";
            const auto converted = run(tool + " " + quote(base.native()) + " " + quote(path.native()));
            EXPECT_EQ(converted.status, 0) << converted.out;
            paths.push_back(path);
        }
        return paths;
    }
    fs::path makeImage(const std::string& name, const std::string& uid, const std::string& syntax = "") {
        return makeImages({{name, uid, syntax}}).front();
    }
    /// A CT image of `side` x `side` 16-bit pixels (512 KB of pixel data unless told).
    fs::path makeLargeImage(const std::string& name, const std::string& uid, int side = 512) {
        const fs::path path = dir_.path() / name;
        const auto made = quarncom::test::python(quarncom::test::kPrelude +
                                                     "ds = image(16, rows=" + std::to_string(side) +
                                                     ", cols=" + std::to_string(side) + ")\n"
                                                     "ds.SOPClassUID = '1.2.840.10008.5.1.4.1.1.2'\n"
                                                     "ds.Modality = 'CT'\n"
                                                     "ds.SOPInstanceUID = sys.argv[2]\n"
                                                     "save(ds, sys.argv[1])",
                                                 {path.native(), uid});
        EXPECT_EQ(made.status, 0) << made.out;
        return path;
    }
    /// How many records begin with `text`.
    int countOf(const std::string& text) {
        int n = 0;
        for (const auto& r : capture_.records()) n += r.message.starts_with(text) ? 1 : 0;
        return n;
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
    /// The processing decision of the listeners that startScp starts; empty: the real one.
    edge::service::dcm::Processor::ProcessCall process_;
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
    const std::vector<Case> cases{{"", "1.2.826.0.1.1", ""},
                                  {"implicit", "1.2.826.0.1.2", "-xi"},
                                  {"bigendian", "1.2.826.0.1.3", "-xb"},
                                  {"jpeg-lossless", "1.2.826.0.1.4", "-xs"},
                                  {"rle", "1.2.826.0.1.5", "-xr"},
                                  {"deflated", "1.2.826.0.1.6", "-xd"}};
    std::vector<std::array<std::string, 3>> specs;
    for (const Case& c : cases) specs.push_back({std::string("img") + c.uid + ".dcm", c.uid, c.syntax});
    const std::vector<fs::path> files = makeImages(specs);
    std::map<std::string, fs::path> byUid;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.uid);
        byUid[c.uid] = files[i];
        const auto sent = storescu({files[i]}, std::string("-aet MODALITY -aec FERROW ") + c.propose);
        EXPECT_EQ(sent.status, 0) << sent.out;
        EXPECT_THAT(sent.out, HasSubstr("Received Store Response (Success)"));
    }

    const auto uploads = cloud_.waitUploads(files.size());
    ASSERT_EQ(uploads.size(), files.size());
    std::vector<std::string> pairs;
    for (const auto& upload : uploads) {
        SCOPED_TRACE(upload.name);
        ASSERT_TRUE(byUid.contains(upload.name));
        EXPECT_EQ(upload.aeTitles.calling, "MODALITY");
        EXPECT_EQ(upload.aeTitles.called, "FERROW");
        EXPECT_EQ(upload.peer, "127.0.0.1");
        const fs::path got = dir_.path() / ("got-" + upload.name);
        std::ofstream(got, std::ios::binary) << upload.bytes;
        pairs.push_back(byUid[upload.name].native());
        pairs.push_back(got.native());
    }
    // The data sets arrive exactly as they were sent (the meta header is the listener's).
    const auto same = quarncom::test::python("import sys, pydicom\n"
                                             "for sent, got in zip(sys.argv[1::2], sys.argv[2::2]):\n"
                                             "    a = pydicom.dcmread(sent); b = pydicom.dcmread(got)\n"
                                             "    assert a.file_meta.TransferSyntaxUID == b.file_meta.TransferSyntaxUID, sent\n"
                                             "    assert a == b, sent\n"
                                             "    assert a.PixelData == b.PixelData, sent\n",
                                             pairs);
    EXPECT_EQ(same.status, 0) << same.out;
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
    const auto files = makeImages({{"bad1.dcm", "../x", ""},
                                   {"bad2.dcm", "1.2\x01" "3", ""},
                                   {"bad3.dcm", "1.2/3", ""},
                                   {"good.dcm", "1.2.826.0.3.1", ""}});
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(files[i]);
        const auto sent = storescu({files[i]});
        EXPECT_THAT(sent.out, HasSubstr("Received Store Response (Error: CannotUnderstand)")); // 0xC000
    }
    const auto good = files[3];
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
    // Both kept files end in "processed" (a file is written there before its
    // incoming copy goes, so the folders are counted once processing is done).
    EXPECT_TRUE(waitEmpty(incoming()));
    EXPECT_EQ(filesIn(processed()).size(), 2U);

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

// The association request check lets through every user identity the toolkit's
// storescu sends (each type, with and without a secondary field).
TEST_F(SCPTest, EveryUserIdentityOfStorescuPassesTheRequestCheck) {
    startScp();
    const fs::path token = dir_.path() / "token";
    std::ofstream(token) << "an opaque ticket, assertion or web token";
    const std::vector<std::string> identities = {
        "--user alice", "--user alice --password secret", "--user alice --empty-password",
        "--kerberos " + token.native(), "--saml " + token.native(), "--jwt " + token.native()};
    std::vector<std::array<std::string, 3>> specs;
    for (std::size_t i = 0; i < identities.size(); ++i)
        specs.push_back({"id" + std::to_string(i) + ".dcm", "1.2.826.0.5.2." + std::to_string(i + 1), "explicit"});
    const auto files = makeImages(specs);
    for (std::size_t i = 0; i < identities.size(); ++i) {
        const auto sent = storescu({files[i]}, identities[i]);
        EXPECT_EQ(sent.status, 0) << identities[i] << "\n" << sent.out;
        EXPECT_THAT(sent.out, HasSubstr("Received Store Response (Success)")) << identities[i];
    }
    for (const auto& r : capture_.records()) EXPECT_THAT(r.message, ::testing::Not(HasSubstr("ill-formed")));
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
    // One nested too deep for the toolkit: an invalid left-over, never read by it.
    const std::string deep = std::string("MOD\x7F" "FERROW\x7F" "10.0.0.9\x7F" "2") + ".dcm";
    quarn::test::writeFile(incoming() / deep,
                           quarncom::test::nestedFile({.levels = 8000, .sopInstance = "1.2.826.0.6.4"}));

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
    // The file that is no instance, and the instance nested too deep.
    std::vector<std::string> invalid;
    for (const auto& r : capture_.records()) {
        if (r.message != "Invalid left-over file") continue;
        const std::string path = r.fields.at("path").dump();
        const std::string error = r.fields.at("error").dump();
        if (path.find("notes.txt") != std::string::npos) invalid.push_back("notes");
        if (error.find("Sequences nested deeper than 128 levels") != std::string::npos) invalid.push_back("deep");
    }
    std::sort(invalid.begin(), invalid.end());
    EXPECT_EQ(invalid, (std::vector<std::string>{"deep", "notes"}));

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

    /// Sends a C-GET-RQ (with a Study Root identifier) on the Verification context.
    OFCondition sendGet() {
        T_DIMSE_Message message{};
        message.CommandField = DIMSE_C_GET_RQ;
        T_DIMSE_C_GetRQ& get = message.msg.CGetRQ;
        get.MessageID = association_->nextMsgID++;
        OFStandard::strlcpy(get.AffectedSOPClassUID, UID_GETStudyRootQueryRetrieveInformationModel,
                            sizeof get.AffectedSOPClassUID);
        get.Priority = DIMSE_PRIORITY_MEDIUM;
        get.DataSetType = DIMSE_DATASET_PRESENT;
        DcmDataset identifier;
        identifier.putAndInsertString(DCM_QueryRetrieveLevel, "STUDY");
        identifier.putAndInsertString(DCM_StudyInstanceUID, "1.2.3");
        return DIMSE_sendMessageUsingMemoryData(association_, 1, &message, nullptr, &identifier, nullptr, nullptr);
    }

    /// Waits up to `seconds` for the next command from the listener.
    OFCondition receive(int seconds) {
        T_ASC_PresentationContextID id = 0;
        T_DIMSE_Message message{};
        return DIMSE_receiveCommand(association_, DIMSE_NONBLOCKING, seconds, &id, &message, nullptr);
    }

    /// Closes the TCP connection with neither a release nor an abort.
    void drop() {
        if (association_ == nullptr) return;
        ASC_dropAssociation(association_);
        ASC_destroyAssociation(&association_);
    }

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

    // The worklist context is accepted and its query answered (here: an empty worklist).
    const auto worklist = run("findscu -v -W -k 0010,0010 127.0.0.1 " + std::to_string(port_));
    EXPECT_THAT(worklist.out, HasSubstr("Association Accepted"));
    EXPECT_THAT(worklist.out, HasSubstr("Received Final Find Response (Success)"));
    EXPECT_TRUE(waitForRecord("C-FIND request succeeded"));
    EXPECT_EQ(indexOf("Handler aborting association"), -1);

    // The port is taken: a second listener fails to start.
    SCP second("dicom-scp", SCP::Environment{cloud_.link(), quarn::file::Path(dir_.path() / "tmp"), {}});
    EXPECT_THROW(second.init(), quarn::Error);
    second.deinit();
}

} // namespace

namespace {

// The refusal names the setting a site would raise, at Warn; a peer that keeps
// trying does not add a record per attempt.
TEST_F(SCPTest, ABusyListenerRefusesTransiently) {
    configure({{"associations", {{"threads", 1}}}});
    startScp();
    // As a site logs: Warn and above, the DICOM topic off.
    quarn::log::options().level = quarn::log::Level::Warn;
    IdleAssociation busy(port_);
    ASSERT_TRUE(busy.accepted());
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto refused = run("echoscu -v 127.0.0.1 " + std::to_string(port_));
        EXPECT_THAT(refused.out, HasSubstr("Rejected Transient"));
        EXPECT_THAT(refused.out, HasSubstr("Local Limit Exceeded"));
    }
    ASSERT_TRUE(waitForRecord("Could not handle association"));
    const auto refusal = record("Could not handle association");
    EXPECT_EQ(refusal->level, quarn::log::Level::Warn);
    EXPECT_THAT(refusal->message, ::testing::AllOf(HasSubstr("all 1 association threads"),
                                                   HasSubstr("services.dicom-scp.associations.threads")));
    EXPECT_EQ(countOf("Could not handle association"), 1);
}

} // namespace

namespace {

TEST_F(SCPTest, AnInstanceThatCannotBeQueuedIsAnsweredFailedAndTheAssociationGoesOn) {
    // Processing holds its one slot (the processed folder is unusable and the
    // retry is far off) and its queue takes one item: the third instance finds no room.
    configure({{"processing",
                {{"threads", 1}, {"queue_limit_size", 1}, {"max_wait_enqueue", "1s"}, {"retry_interval", "1h"},
                 {"max_retries", 5}}}});
    startScp();
    fs::remove_all(processed());
    std::ofstream(processed()) << "not a folder";
    const auto a = makeImage("qa.dcm", "1.2.826.0.7.1");
    const auto b = makeImage("qb.dcm", "1.2.826.0.7.2");
    const auto c = makeImage("qc.dcm", "1.2.826.0.7.3");
    const auto sent = storescu({a, b, c});
    EXPECT_THAT(sent.out, HasSubstr("Received Store Response (Error: CannotUnderstand)"));
    EXPECT_THAT(sent.out, ::testing::Not(HasSubstr("Aborting")));
    EXPECT_TRUE(waitForRecord("Failed to add 1.2.826.0.7.3 to processor:"));
    // Its registration and its file are gone: each retry of the modality would
    // otherwise leave one more copy. The two taken stay.
    EXPECT_EQ(scp_->registrations("1.2.826.0.7.3", quarn::conn::AETitles("STORESCU", "ANY-SCP")), 0U);
    EXPECT_EQ(filesIn(incoming()).size(), 2U);
    EXPECT_TRUE(filesIn(receiving()).empty());
    fs::remove(processed());
}

TEST_F(SCPTest, AFullPrivateGroupIsAnsweredFailed) {
    startScp();
    const fs::path full = dir_.path() / "full.dcm";
    const auto made = quarncom::test::python(quarncom::test::kPrelude +
                                                 "ds = image(8)\n"
                                                 "ds.SOPInstanceUID = '1.2.826.0.8.1'\n"
                                                 "for e in range(0x10, 0x100):\n"
                                                 "    ds.add_new((0x0035, e), 'LO', 'OTHER %d' % e)\n"
                                                 "save(ds, sys.argv[1])",
                                             {full.native()});
    ASSERT_EQ(made.status, 0) << made.out;
    const auto sent = storescu({full});
    EXPECT_THAT(sent.out, HasSubstr("Received Store Response (Error: CannotUnderstand)"));
    EXPECT_TRUE(waitForRecord("Failed private space check"));
    EXPECT_EQ(cloud_.attempts(), 0);
    EXPECT_TRUE(filesIn(incoming()).empty());
    EXPECT_TRUE(filesIn(receiving()).empty());
}

} // namespace

namespace {

TEST_F(SCPTest, TheAssociationEndsAsThePeerEndsIt) {
    startScp();
    // echoscu fails unless its release request is acknowledged.
    const auto released = run("echoscu -v 127.0.0.1 " + std::to_string(port_));
    EXPECT_EQ(released.status, 0) << released.out;
    EXPECT_THAT(released.out, HasSubstr("Releasing Association"));

    // A peer's abort, and a TCP connection closed without a release or an abort,
    // both end the loop with "association aborted by peer".
    {
        IdleAssociation aborted(port_);
        ASSERT_TRUE(aborted.accepted());
    }
    {
        IdleAssociation dropped(port_);
        ASSERT_TRUE(dropped.accepted());
        dropped.drop();
    }
    std::vector<quarn::test::Record> ends;
    for (int i = 0; i < 1500 && ends.size() < 2; ++i) {
        ends.clear();
        for (const auto& r : capture_.records())
            if (r.message.starts_with("Failure when handling association:")) ends.push_back(r);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(ends.size(), 2U);
    for (const auto& end : ends) EXPECT_THAT(end.message, HasSubstr("association aborted by peer"));
    EXPECT_EQ(indexOf("DIMSE failure (aborting association"), -1);
    EXPECT_EQ(indexOf("Handler aborting association"), -1);
}

TEST_F(SCPTest, AStoredInstanceIsOnTheDiskBeforeItsSuccessIsSent) {
    startScp();
    const std::string uid = "1.2.826.0.9.1";
    const auto file = makeImage("synced.dcm", uid);
    quarn::test::SelfTrace trace(dir_.path() / "trace.txt", "fsync,fdatasync,write,writev,sendto,sendmsg");
    if (!trace.attached()) GTEST_SKIP() << "strace cannot trace this process: " << trace.why();
    const auto sent = storescu({file});
    trace.stop();
    EXPECT_THAT(sent.out, HasSubstr("Received Store Response (Success)"));

    // The received file (still in "receiving") and then the folder "incoming" it
    // was renamed into are flushed by the thread that then writes the C-STORE-RSP to the listener's end of the connection: a
    // P-DATA-TF PDU (type 0x04) whose command set holds the command field
    // (0000,0100) US 0x8001. The toolkit writes the PDU's header and the
    // fragment in two calls.
    const std::string folder = fs::canonical(incoming()).native();
    const std::string partFolder = fs::canonical(receiving()).native();
    const std::regex sync(R"(^(\d+) +f(?:data)?sync\(\d+<([^>]*)>)");
    const std::regex write(R"(^(\d+) +(?:write|writev|sendto|sendmsg)\(\d+<TCP:\[127\.0\.0\.1:)" +
                           std::to_string(port_) + R"(->[^>]*>, [^"]*"(\\x04)?)");
    const std::string commandField = R"(\x00\x01\x02\x00\x00\x00\x01\x80)";
    struct Seen {
        int line = -1;
        std::string thread;
    };
    Seen fileSync, folderSync, response;
    const std::vector<std::string> lines = trace.lines();
    std::string pdu; // the listener's writes since its last P-DATA-TF header
    int header = -1;
    for (int i = 0; i < static_cast<int>(lines.size()) && response.line < 0; ++i) {
        std::smatch m;
        if (std::regex_search(lines[i], m, sync)) {
            const fs::path path(m[2].str());
            if (path.parent_path() == partFolder && path.extension() == ".part") fileSync = {i, m[1]};
            if (path == folder) folderSync = {i, m[1]};
        } else if (std::regex_search(lines[i], m, write)) {
            if (m[2].matched) {
                header = i;
                pdu.clear();
            }
            pdu += lines[i];
            if (header >= 0 && pdu.find(commandField) != std::string::npos) response = {header, m[1]};
        }
    }
    std::string shown;
    for (const auto& line : lines)
        if (line.find("sync(") != std::string::npos || line.find("TCP:") != std::string::npos) shown += line.substr(0, 200) + "\n";
    ASSERT_GE(response.line, 0) << "no C-STORE-RSP in the trace:\n" << shown;
    ASSERT_GE(fileSync.line, 0) << "the received file was not flushed before the response:\n" << shown;
    ASSERT_GE(folderSync.line, 0) << "the folder was not flushed before the response:\n" << shown;
    EXPECT_EQ(fileSync.thread, response.thread);
    EXPECT_EQ(folderSync.thread, response.thread);
    EXPECT_LT(fileSync.line, folderSync.line);
    EXPECT_EQ(cloud_.waitUploads(1).size(), 1U);
}

} // namespace

namespace {

TEST_F(SCPTest, TheFileToUploadIsOnTheDiskBeforeTheReceivedFileGoes) {
    // The processing stand-in writes a processed copy (the input's bytes) for the
    // first instance and keeps the second unchanged.
    std::atomic<bool> copy{true};
    process_ = [&](const quarncom::processing::Request& request) -> bool {
        if (!copy) return false;
        fs::copy_file(request.inputPath.fsPath(), request.outputPath.fsPath(), fs::copy_options::overwrite_existing);
        return true;
    };
    startScp();
    const auto first = makeImage("copied.dcm", "1.2.826.0.9.21");
    const auto second = makeImage("kept.dcm", "1.2.826.0.9.22");
    quarn::test::SelfTrace trace(dir_.path() / "trace.txt",
                                 "fsync,fdatasync,unlink,unlinkat,rename,renameat,renameat2");
    if (!trace.attached()) GTEST_SKIP() << "strace cannot trace this process: " << trace.why();
    EXPECT_EQ(storescu({first}).status, 0);
    EXPECT_EQ(cloud_.waitUploads(1).size(), 1U);
    copy = false;
    EXPECT_EQ(storescu({second}).status, 0);
    EXPECT_EQ(cloud_.waitUploads(2).size(), 2U);
    trace.stop();

    const std::string in = fs::canonical(incoming()).native();
    const std::string out = fs::canonical(processed()).native();
    const std::regex sync(R"(^\d+ +f(?:data)?sync\(\d+<([^>]*)>)");
    const std::regex unlink(R"re(^\d+ +unlink(?:at)?\((?:[^,"]*, )?"([^"]*)")re");
    const std::regex rename(R"re(^\d+ +rename(?:at2?)?\((?:[^,"]*, )?"([^"]*)", (?:[^,"]*, )?"([^"]*)")re");
    std::vector<std::string> events; // "sync <path>", "unlink <path>", "rename <to>", in trace order
    for (const auto& line : trace.lines()) {
        std::smatch m;
        if (std::regex_search(line, m, sync)) events.push_back("sync " + m[1].str());
        else if (std::regex_search(line, m, unlink)) events.push_back("unlink " + m[1].str());
        else if (std::regex_search(line, m, rename)) events.push_back("rename " + m[2].str());
    }
    std::string shown;
    for (const auto& e : events) shown += e + "\n";
    const auto at = [&](auto matches, std::size_t from = 0) -> std::ptrdiff_t {
        for (std::size_t i = from; i < events.size(); ++i)
            if (matches(events[i])) return static_cast<std::ptrdiff_t>(i);
        return -1;
    };
    const auto inFolder = [](const std::string& event, const std::string& verb, const std::string& folder) {
        return event.starts_with(verb + " ") && fs::path(event.substr(verb.size() + 1)).parent_path() == folder &&
               event.ends_with(".dcm");
    };

    // The copy: the processed file and the folder "processed" are flushed before
    // the received file is removed from "incoming".
    const auto removed = at([&](const std::string& e) { return inFolder(e, "unlink", in); });
    ASSERT_GE(removed, 0) << "the received file was not removed:\n" << shown;
    const auto fileSync = at([&](const std::string& e) { return inFolder(e, "sync", out); });
    const auto folderSync = at([&](const std::string& e) { return e == "sync " + out; });
    ASSERT_GE(fileSync, 0) << "the processed copy was not flushed:\n" << shown;
    ASSERT_GE(folderSync, 0) << "the folder processed was not flushed:\n" << shown;
    EXPECT_LT(fileSync, removed) << shown;
    EXPECT_LT(folderSync, removed) << shown;

    // The kept instance: moved into "processed", then the folder is flushed.
    const auto moved = at([&](const std::string& e) { return inFolder(e, "rename", out); });
    ASSERT_GE(moved, 0) << "the kept instance was not moved:\n" << shown;
    EXPECT_GE(at([&](const std::string& e) { return e == "sync " + out; }, static_cast<std::size_t>(moved)), 0)
        << "the folder processed was not flushed after the move:\n" << shown;
}

TEST_F(SCPTest, StageSettingsThatBreakAStageAreRefusedAtLoadNamingTheKey) {
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    const struct {
        nlohmann::json settings;
        std::string key; // empty: accepted
    } cases[] = {
        {{{"processing", {{"threads", most}}}},
         "services.dicom-scp.processing.threads"},
        {{{"processing", {{"threads", 4097}}}}, "services.dicom-scp.processing.threads"},
        {{{"upload", {{"threads", most}}}}, "services.dicom-scp.upload.threads"},
        {{{"processing", {{"max_retries", most}}}},
         "services.dicom-scp.processing.max_retries"},
        {{{"upload", {{"max_retries", most}}}},
         "services.dicom-scp.upload.max_retries"},
        {{{"processing", {{"queue_limit_size", 0}}}}, "services.dicom-scp.processing.queue_limit_size"},
        {{{"upload", {{"queue_limit_size", 0}}}}, "services.dicom-scp.upload.queue_limit_size"},
        {{{"queue_limit_weight", 0}}, "services.dicom-scp.queue_limit_weight"},
        // The ends of the ranges still start.
        {{{"processing", {{"threads", 4096}, {"max_retries", 1000000}, {"queue_limit_size", 1}}},
          {"upload", {{"threads", 0}, {"max_retries", 0}, {"queue_limit_size", most}}}},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings.dump());
        configure(c.settings);
        auto scp = std::make_unique<SCP>("dicom-scp",
                                         SCP::Environment{cloud_.link(), quarn::file::Path(dir_.path() / "tmp"), {}});
        std::string refused;
        try {
            scp->init();
        } catch (const std::exception& e) {
            refused = e.what();
        }
        scp.reset();
        if (c.key.empty()) {
            EXPECT_EQ(refused, "");
            continue;
        }
        EXPECT_THAT(refused, HasSubstr("Invalid value for " + c.key + ":"));
        // Refused before anything was made or opened.
        EXPECT_FALSE(fs::exists(incoming()));
    }
}

TEST_F(SCPTest, ACommandItDoesNotServeEndsTheAssociationUnanswered) {
    startScp();
    // getscu's own negotiation: the listener serves no retrieve model, so the
    // association comes up without a context for the C-GET and getscu gives up
    // before it sends one.
    const auto getscu = run("getscu -v -S -k 0008,0052=STUDY -k 0020,000D=1.2.3 127.0.0.1 " + std::to_string(port_));
    EXPECT_NE(getscu.status, 0);
    EXPECT_THAT(getscu.out, HasSubstr("No adequate Presentation Contexts for sending C-GET"));

    // A C-GET-RQ on a context the listener accepted gets no response, only the abort.
    IdleAssociation peer(port_);
    ASSERT_TRUE(peer.accepted());
    ASSERT_TRUE(peer.sendGet().good());
    EXPECT_EQ(peer.receive(30), DUL_PEERABORTEDASSOCIATION);
    ASSERT_TRUE(waitForRecord("DIMSE failure (aborting association"));
    const auto warned = record("Expected C-ECHO or C-STORE request but received DIMSE command");
    ASSERT_TRUE(warned);
    EXPECT_EQ(warned->level, quarn::log::Level::Warn);
    EXPECT_EQ(warned->message, "Expected C-ECHO or C-STORE request but received DIMSE command 0x 0010");
}

} // namespace

namespace {

/// What the listener answered to one association request.
struct Negotiated {
    OFCondition cond;
    std::vector<bool> accepted; // per proposed abstract syntax, in order
    T_ASC_RejectParameters rejection{};
};

/// Requests an association proposing each of `abstractSyntaxes` (explicit and
/// implicit little endian) under `applicationContext`, and releases it again.
Negotiated negotiate(int port, const std::vector<const char*>& abstractSyntaxes,
                     const char* applicationContext = UID_StandardApplicationContext) {
    Negotiated result;
    T_ASC_Network* net = nullptr;
    if (ASC_initializeNetwork(NET_REQUESTOR, 0, 30, &net).bad()) return result;
    T_ASC_Parameters* params = nullptr;
    ASC_createAssociationParameters(&params, ASC_DEFAULTMAXPDU);
    OFStandard::strlcpy(params->DULparams.applicationContextName, applicationContext,
                        sizeof params->DULparams.applicationContextName);
    ASC_setAPTitles(params, "NEGOTIATE", "ANY-SCP", nullptr);
    ASC_setPresentationAddresses(params, "localhost", ("127.0.0.1:" + std::to_string(port)).c_str());
    const char* syntaxes[] = {UID_LittleEndianExplicitTransferSyntax, UID_LittleEndianImplicitTransferSyntax};
    for (std::size_t i = 0; i < abstractSyntaxes.size(); ++i)
        ASC_addPresentationContext(params, static_cast<T_ASC_PresentationContextID>(2 * i + 1), abstractSyntaxes[i],
                                   syntaxes, 2);
    T_ASC_Association* association = nullptr;
    result.cond = ASC_requestAssociation(net, params, &association);
    if (result.cond.good()) {
        for (std::size_t i = 0; i < abstractSyntaxes.size(); ++i)
            result.accepted.push_back(ASC_findAcceptedPresentationContextID(association, abstractSyntaxes[i]) != 0);
        ASC_releaseAssociation(association);
    } else if (result.cond == DUL_ASSOCIATIONREJECTED) {
        ASC_getRejectParameters(params, &result.rejection);
    }
    if (association != nullptr)
        ASC_destroyAssociation(&association);
    else
        ASC_destroyAssociationParameters(&params);
    ASC_dropNetwork(&net);
    return result;
}

TEST_F(SCPTest, EveryStorageClassOfTheToolkitIsAcceptedUnderTheStandardContextOnly) {
    startScp();
    // The ultrasound image, and the last class of the toolkit's storage list
    // (beyond the 128 contexts a profile of the toolkit takes).
    const std::vector<const char*> classes = {UID_UltrasoundImageStorage,
                                              dcmAllStorageSOPClassUIDs[numberOfDcmAllStorageSOPClassUIDs - 1]};
    const Negotiated standard = negotiate(port_, classes);
    ASSERT_TRUE(standard.cond.good()) << standard.cond.text();
    EXPECT_EQ(standard.accepted, (std::vector<bool>{true, true}));

    // Another application context is refused permanently by the service user: 1/1/2.
    const Negotiated other = negotiate(port_, classes, "1.2.840.10008.3.1.1.2");
    ASSERT_EQ(other.cond, DUL_ASSOCIATIONREJECTED);
    EXPECT_EQ(other.rejection.result, ASC_RESULT_REJECTEDPERMANENT);
    EXPECT_EQ(other.rejection.source, ASC_SOURCE_SERVICEUSER);
    EXPECT_EQ(other.rejection.reason, ASC_REASON_SU_APPCONTEXTNAMENOTSUPPORTED);
}

} // namespace

namespace {

// A kill during a reception leaves its part in "receiving", a valid meta header
// followed by a data set cut short. It was never answered Success (its sender
// still holds the instance), so the next start removes it unread, once, with a
// record, and nothing of it is queued or uploaded.
TEST_F(SCPTest, TheStartUpScanRemovesPartialReceptionsUnread) {
    const auto whole = makeLargeImage("whole.dcm", "1.2.826.0.12.1");
    const std::string bytes = quarn::test::readFile(whole);
    fs::create_directories(receiving());
    const std::string stem = edge::service::dcm::internal::incomingFileStem(
        quarn::conn::AETitles("MODALITY", "ANY-SCP"), "127.0.0.1", "7");
    std::ofstream(receiving() / (stem + ".part"), std::ios::binary) << bytes.substr(0, bytes.size() / 3);

    startScp();
    ASSERT_TRUE(waitForRecord("Left-over files scan completed for processor added=0"));
    EXPECT_EQ(countOf("Removed incomplete reception left over"), 1);
    const auto removed = record("Removed incomplete reception left over");
    ASSERT_TRUE(removed);
    EXPECT_THAT(removed->fields.at("path").get<std::string>(), HasSubstr(stem + ".part"));
    EXPECT_TRUE(filesIn(receiving()).empty());
    EXPECT_TRUE(filesIn(incoming()).empty());
    EXPECT_TRUE(filesIn(processed()).empty());

    // Logged once: the next start finds nothing left.
    scp_.reset();
    startScp();
    EXPECT_EQ(countOf("Removed incomplete reception left over"), 1);
    EXPECT_EQ(cloud_.attempts(), 0);
}

// The file could not be written whole (here the process may not write past a
// size limit, as a full disk would end it): the data set is still read to its
// end, but no Success goes out and nothing of it is kept.
TEST_F(SCPTest, AFileThatCannotBeWrittenWholeIsNeverAnsweredSuccess) {
    startScp();
    const auto file = makeLargeImage("short.dcm", "1.2.826.0.13.1");
    const std::string bytes = quarn::test::readFile(file);
    const auto parts = edge::test::WireTap::splitFile(bytes);
    ASSERT_TRUE(parts);
    // The received file is the listener's meta header (over 132 bytes with its
    // preamble) and the data set: the limit cuts it in its last 100 or so bytes.
    const rlim_t limit = parts->second.size() + 100;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved;
    lowered.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
    const auto sent = storescu({file});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, oldHandler);

    EXPECT_THAT(sent.out, ::testing::Not(HasSubstr("Received Store Response (Success)"))) << sent.out;
    EXPECT_THAT(sent.out, HasSubstr("Received Store Response (Error: CannotUnderstand)"));
    EXPECT_TRUE(waitForRecord("C-STORE data set could not be written whole"));
    EXPECT_TRUE(filesIn(receiving()).empty());
    EXPECT_TRUE(filesIn(incoming()).empty());
    EXPECT_EQ(cloud_.attempts(), 0);
}

// While one reception of an instance hands its file over (here: it waits for
// room in a full processing queue), another of the same instance from the same
// AE titles waits for the outcome. The first is refused, so the second must not
// be told that a copy is held (0xB780): it is handled on its own, and refused
// too, as the queue is still full. Nothing is left of either.
TEST_F(SCPTest, ARepeatWaitsForTheHandOverItWouldRelyOn) {
    configure({{"processing",
                {{"threads", 1}, {"queue_limit_size", 1}, {"max_wait_enqueue", "4s"}, {"retry_interval", "1h"},
                 {"max_retries", 5}}}});
    startScp();
    fs::remove_all(processed());
    std::ofstream(processed()) << "not a folder";
    const auto files = makeImages({{"ha.dcm", "1.2.826.0.16.1", ""},
                                   {"hb.dcm", "1.2.826.0.16.2", ""},
                                   {"hz.dcm", "1.2.826.0.16.3", ""}});
    EXPECT_EQ(storescu({files[0], files[1]}).status, 0); // one held by processing, one queued

    quarncom::test::Ran first;
    quarncom::test::Ran second;
    std::thread firstSender([&] { first = storescu({files[2]}); });
    EXPECT_TRUE(waitForRecord("Handling C-STORE request for SOPInstanceUID 1.2.826.0.16.3"));
    std::this_thread::sleep_for(1s); // the first is in its 4 s wait for room by then
    std::thread secondSender([&] { second = storescu({files[2]}); });
    firstSender.join();
    secondSender.join();
    EXPECT_THAT(first.out, HasSubstr("Received Store Response (Error: CannotUnderstand)")) << first.out;
    EXPECT_THAT(second.out, ::testing::Not(HasSubstr("0xb780"))) << second.out;
    EXPECT_THAT(second.out, HasSubstr("Received Store Response (Error: CannotUnderstand)")) << second.out;
    EXPECT_EQ(countOf("Failed to add 1.2.826.0.16.3 to processor:"), 2);
    EXPECT_EQ(filesIn(incoming()).size(), 2U);
    EXPECT_TRUE(filesIn(receiving()).empty());
    fs::remove(processed());
}

// storescu cuts a 200-character SOP Instance UID to 64 characters in its
// request; the data set keeps all 200. Such an instance would be stored and
// uploaded under a name that is not its UID: it is refused, with nothing kept.
TEST_F(SCPTest, ADataSetWhoseUIDDiffersFromItsRequestIsRefused) {
    startScp();
    const std::string longUid = "1.2.826.0.14." + std::string(187, '1');
    ASSERT_EQ(longUid.size(), 200U);
    const auto file = makeImage("long-uid.dcm", longUid);
    const auto sent = storescu({file});
    EXPECT_THAT(sent.out, ::testing::Not(HasSubstr("Received Store Response (Success)"))) << sent.out;
    EXPECT_THAT(sent.out, HasSubstr("Received Store Response (Error: DataSetDoesNotMatchSOPClass)")); // 0xA900
    ASSERT_TRUE(waitForRecord("C-STORE data set does not match its request"));
    const auto mismatch = record("C-STORE data set does not match its request");
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(mismatch->fields.at("SOPInstanceUID"), longUid.substr(0, 64));
    EXPECT_EQ(mismatch->fields.at("dataset_SOPInstanceUID"), longUid);
    EXPECT_TRUE(filesIn(receiving()).empty());
    EXPECT_TRUE(filesIn(incoming()).empty());
    EXPECT_EQ(cloud_.attempts(), 0);
}

/// Sends one C-STORE of a CT data set whose (0008,0018) holds `storedUid` byte
/// for byte (made an OB element under implicit VR little endian, which carries
/// no VR on the wire: the toolkit would correct a UI value as it writes it), for
/// the request's UID `requestUid`. Returns the status answered, or nothing.
std::optional<Uint16> storeWithStoredUid(int port, const std::string& requestUid, const std::string& storedUid) {
    T_ASC_Network* net = nullptr;
    if (ASC_initializeNetwork(NET_REQUESTOR, 0, 30, &net).bad()) return std::nullopt;
    T_ASC_Parameters* params = nullptr;
    ASC_createAssociationParameters(&params, ASC_DEFAULTMAXPDU);
    ASC_setAPTitles(params, "STOREDUID", "ANY-SCP", nullptr);
    ASC_setPresentationAddresses(params, "localhost", ("127.0.0.1:" + std::to_string(port)).c_str());
    const char* syntaxes[] = {UID_LittleEndianImplicitTransferSyntax};
    ASC_addPresentationContext(params, 1, UID_CTImageStorage, syntaxes, 1);
    T_ASC_Association* association = nullptr;
    std::optional<Uint16> status;
    if (ASC_requestAssociation(net, params, &association).good() &&
        ASC_countAcceptedPresentationContexts(association->params) == 1) {
        DcmDataset dataSet;
        dataSet.putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
        dataSet.putAndInsertString(DCM_Modality, "CT");
        dataSet.putAndInsertString(DCM_PatientID, "P1");
        std::string value = storedUid;
        if (value.size() % 2 != 0) value.push_back('\0');
        auto* uid = new DcmOtherByteOtherWord(DcmTag(DCM_SOPInstanceUID, EVR_OB));
        uid->putUint8Array(reinterpret_cast<const Uint8*>(value.data()), static_cast<unsigned long>(value.size()));
        dataSet.insert(uid, true);
        T_DIMSE_C_StoreRQ request{};
        request.MessageID = association->nextMsgID++;
        OFStandard::strlcpy(request.AffectedSOPClassUID, UID_CTImageStorage, sizeof request.AffectedSOPClassUID);
        OFStandard::strlcpy(request.AffectedSOPInstanceUID, requestUid.c_str(), sizeof request.AffectedSOPInstanceUID);
        request.DataSetType = DIMSE_DATASET_PRESENT;
        request.Priority = DIMSE_PRIORITY_MEDIUM;
        T_DIMSE_C_StoreRSP response{};
        DcmDataset* detail = nullptr;
        if (DIMSE_storeUser(association, 1, &request, nullptr, &dataSet, nullptr, nullptr, DIMSE_BLOCKING, 0, &response,
                            &detail)
                .good())
            status = response.DimseStatus;
        delete detail;
        ASC_releaseAssociation(association);
    }
    if (association != nullptr)
        ASC_destroyAssociation(&association);
    else
        ASC_destroyAssociationParameters(&params);
    ASC_dropNetwork(&net);
    return status;
}

// The toolkit drops white space anywhere in a UID as it reads one: a data set
// whose UID is "1.2.840.99.3\r\n4" must not pass for the request's
// "1.2.840.99.34" (another instance's UID). The data set's UID is compared as
// its bytes are stored; only the very UID of the request is kept.
TEST_F(SCPTest, ADataSetUIDWithWhiteSpaceIsRefused) {
    startScp();
    for (const std::string stored : {"1.2.840.99.3\r\n4", "1.2.840.99.3\t4", "1.2.840.99.3 4", " 1.2.840.99.34"}) {
        SCOPED_TRACE(stored);
        EXPECT_EQ(storeWithStoredUid(port_, "1.2.840.99.34", stored), std::optional<Uint16>(0xA900));
    }
    EXPECT_TRUE(filesIn(incoming()).empty());
    EXPECT_TRUE(filesIn(receiving()).empty());
    // The same instance with its UID as it should be is stored, and uploaded.
    EXPECT_EQ(storeWithStoredUid(port_, "1.2.840.99.34", "1.2.840.99.34"), std::optional<Uint16>(0x0000));
    const auto uploads = cloud_.waitUploads(1);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].name, "1.2.840.99.34");
    EXPECT_EQ(cloud_.attempts(), 1);
}

/// C-STOREs on one association whose data sets are sent as the bytes given,
/// which the toolkit could not write (its writer recurses as its reader does).
/// Each syntax gets a presentation context of `sopClass`. The association
/// announces `maxPDU` as the largest PDU it takes (0: no limit).
class RawStoreAssociation {
public:
    RawStoreAssociation(int port, const std::vector<const char*>& syntaxes, const char* sopClass = UID_CTImageStorage,
                        long maxPDU = ASC_DEFAULTMAXPDU)
        : sopClass_(sopClass) {
        if (ASC_initializeNetwork(NET_REQUESTOR, 0, 30, &net_).bad()) return;
        if (maxPDU == 0) ASC_setTransportLayer(net_, new edge::test::UnlimitedPduLayer, 1);
        ASC_createAssociationParameters(&params_, maxPDU == 0 ? ASC_DEFAULTMAXPDU : maxPDU);
        ASC_setAPTitles(params_, "RAWSTORE", "ANY-SCP", nullptr);
        ASC_setPresentationAddresses(params_, "localhost", ("127.0.0.1:" + std::to_string(port)).c_str());
        for (std::size_t i = 0; i < syntaxes.size(); ++i) {
            const char* syntax[] = {syntaxes[i]};
            ASC_addPresentationContext(params_, static_cast<T_ASC_PresentationContextID>(2 * i + 1), sopClass_,
                                       syntax, 1);
        }
        if (ASC_requestAssociation(net_, params_, &association_).good() &&
            ASC_countAcceptedPresentationContexts(association_->params) == static_cast<int>(syntaxes.size()))
            ok_ = true;
    }
    ~RawStoreAssociation() {
        if (association_ != nullptr) {
            if (ok_) ASC_releaseAssociation(association_);
            ASC_destroyAssociation(&association_);
        } else if (params_ != nullptr) {
            ASC_destroyAssociationParameters(&params_);
        }
        ASC_dropNetwork(&net_);
    }
    bool ok() const { return ok_; }

    /// Sends `dataSet` for instance `uid` on context `context` (1, 3, ...); the
    /// response's status, none when the association failed. `extra` goes at the
    /// end of the command set.
    std::optional<Uint16> store(T_ASC_PresentationContextID context, const std::string& uid,
                                const std::string& dataSet, const std::string& extra = {}) {
        if (!ok_) return std::nullopt;
        const std::string command = edge::test::rawCommand(0x0001, sopClass_, ++messageId_, uid);
        if (!edge::test::sendPDVs(*association_, DUL_COMMANDPDV, context, command + extra) ||
            !edge::test::sendPDVs(*association_, DUL_DATASETPDV, context, dataSet))
            return std::nullopt;
        return answer();
    }

    /// The same, the request's PDUs packed as `packing` says, the data set in
    /// PDVs of `piece` bytes.
    std::optional<Uint16> storePacked(edge::test::Packing packing, const std::string& uid, const std::string& dataSet,
                                      std::size_t piece) {
        if (!ok_) return std::nullopt;
        const std::string command = edge::test::rawCommand(0x0001, UID_CTImageStorage, ++messageId_, uid);
        if (!edge::test::sendRaw(*association_, edge::test::packedRequest(packing, 1, command, dataSet, piece)))
            return std::nullopt;
        return answer();
    }

private:
    /// The status of the C-STORE response that comes next.
    std::optional<Uint16> answer() {
        T_DIMSE_Message response{};
        T_ASC_PresentationContextID answered = 0;
        DcmDataset* detail = nullptr;
        const OFCondition got = DIMSE_receiveCommand(association_, DIMSE_BLOCKING, 0, &answered, &response, &detail);
        delete detail;
        if (got.bad() || response.CommandField != DIMSE_C_STORE_RSP) return std::nullopt;
        return response.msg.CStoreRSP.DimseStatus;
    }

    const char* sopClass_;
    T_ASC_Network* net_ = nullptr;
    T_ASC_Parameters* params_ = nullptr;
    T_ASC_Association* association_ = nullptr;
    bool ok_ = false;
    Uint16 messageId_ = 0;
};

/// One explicit VR little endian element encoded as UN (two reserved bytes and a
/// 32-bit length after the VR), its value padded with a zero byte.
std::string unknownElement(std::uint16_t group, std::uint16_t element, std::string value) {
    using namespace quarncom::test::internal;
    if (value.size() % 2 != 0) value.push_back('\0');
    std::string out;
    put16(out, group, false);
    put16(out, element, false);
    out += "UN";
    put16(out, 0, false);
    put32(out, static_cast<std::uint32_t>(value.size()), false);
    return out + value;
}

/// The data set of a DICOM file (what follows its meta header), or nothing when
/// the file cannot be read.
std::optional<std::string> dataSetOfFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Preamble, "DICM", then (0002,0000) UL whose value is the rest of the meta header's length.
    if (file.size() < 144 || file.compare(128, 4, "DICM") != 0 || file.compare(136, 2, "UL") != 0) return std::nullopt;
    std::uint32_t group = 0;
    for (int i = 3; i >= 0; --i) group = (group << 8) | static_cast<unsigned char>(file[140 + i]);
    if (file.size() < 144 + std::uint64_t{group}) return std::nullopt;
    return file.substr(144 + group);
}

// Some writers leave the SOP Class and Instance UIDs encoded as UN in explicit
// VR. The toolkit reads such a value as hexadecimal text ("31\2e\32..."), which
// never matched the request's class. Both are compared as their bytes are
// stored: the instance is stored, and uploaded as it was sent.
TEST_F(SCPTest, AnInstanceWhoseUIDsAreEncodedAsUNIsStored) {
    startScp();
    struct Case {
        std::string what;
        const char* sopClass;
        const char* syntax;
        std::string uid;
        std::string dataSet;
    };
    using quarncom::test::internal::element;
    std::vector<Case> cases = {
        {"a CT image", UID_CTImageStorage, UID_LittleEndianExplicitTransferSyntax, "1.2.826.0.7.90",
         unknownElement(0x0008, 0x0016, UID_CTImageStorage) + unknownElement(0x0008, 0x0018, "1.2.826.0.7.90") +
             element(0x0008, 0x0060, "CS", "CT", false, false) + element(0x0010, 0x0020, "LO", "P1", false, false)},
    };
    // pydicom's test files of an RT dose (RLE lossless) whose UIDs are UN.
    const fs::path pydicomFiles = "/usr/lib/python3/dist-packages/pydicom/data/test_files";
    std::vector<std::string> missing;
    for (const char* name : {"rtdose_rle_1frame.dcm", "rtdose_rle.dcm"}) {
        if (auto dataSet = dataSetOfFile(pydicomFiles / name))
            cases.push_back({name, UID_RTDoseStorage, UID_RLELosslessTransferSyntax,
                             "1.9.999.999.99.9.9999.9999.20030818153516", std::move(*dataSet)});
        else
            missing.push_back(name);
    }
    const quarn::conn::AETitles titles("RAWSTORE", "ANY-SCP");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        RawStoreAssociation peer(port_, {c.syntax}, c.sopClass);
        ASSERT_TRUE(peer.ok());
        ASSERT_EQ(peer.store(1, c.uid, c.dataSet), std::optional<Uint16>(0x0000));
        const auto uploads = cloud_.waitUploads(i + 1);
        ASSERT_EQ(uploads.size(), i + 1);
        EXPECT_EQ(uploads.back().name, c.uid);
        EXPECT_THAT(uploads.back().bytes, ::testing::EndsWith(c.dataSet));
        // pydicom's two files share their UID: the next waits until this one has left the pipeline.
        for (int wait = 0; wait < 1500 && scp_->registrations(c.uid, titles) != 0; ++wait)
            std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(indexOf("C-STORE data set does not match its request"), -1);
    if (!missing.empty())
        GTEST_SKIP() << "pydicom's test files " << ::testing::PrintToString(missing) << " are not under "
                     << pydicomFiles << " (python3-pydicom): only the instance made here was sent";
}

// Sequences nested thousands deep overflowed the toolkit's reader and ended the
// process. Such a data set is refused (the failure of a data set that cannot be
// read), nothing of it is kept, and the association goes on; one nested exactly
// to the bound is stored and uploaded.
TEST_F(SCPTest, DataSetsNestedTooDeepAreRefusedAndTheAssociationGoesOn) {
    startScp();
    RawStoreAssociation peer(port_, {UID_LittleEndianImplicitTransferSyntax, UID_LittleEndianExplicitTransferSyntax});
    ASSERT_TRUE(peer.ok());
    int stored = 0;
    for (const std::size_t levels : {8000u, 40000u}) {
        for (const auto& [context, encoding] :
             {std::pair{T_ASC_PresentationContextID(1), quarncom::test::Encoding::ImplicitLittle},
              std::pair{T_ASC_PresentationContextID(3), quarncom::test::Encoding::ExplicitLittle}}) {
            SCOPED_TRACE(testing::Message() << levels << " levels on context " << int(context));
            const std::string uid = "1.2.840.99.7." + std::to_string(levels) + "." + std::to_string(context);
            const std::string deep = quarncom::test::nestedDataSet(
                {.levels = levels, .encoding = encoding, .sopClass = UID_CTImageStorage, .sopInstance = uid});
            EXPECT_EQ(peer.store(context, uid, deep), std::optional<Uint16>(0xC000));
            // The association goes on: an instance at the bound is stored.
            const std::string boundUid = uid + ".128";
            const std::string bound =
                quarncom::test::nestedDataSet({.levels = quarncom::maxSequenceNesting, .encoding = encoding,
                                               .sopClass = UID_CTImageStorage, .sopInstance = boundUid});
            EXPECT_EQ(peer.store(context, boundUid, bound), std::optional<Uint16>(0x0000));
            ++stored;
        }
    }
    const auto uploads = cloud_.waitUploads(stored);
    ASSERT_EQ(uploads.size(), static_cast<std::size_t>(stored));
    for (const auto& upload : uploads) EXPECT_THAT(upload.name, ::testing::EndsWith(".128"));
    EXPECT_TRUE(waitForRecord("Failed to load incoming DICOM file"));
    EXPECT_TRUE(filesIn(receiving()).empty());
}

/// `n` private creators of distinct blocks (group 0011 on) in Implicit VR Little
/// Endian.
std::string manyCreators(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += quarncom::test::internal::element(static_cast<std::uint16_t>(0x0011 + 2 * (i / 240)),
                                                 static_cast<std::uint16_t>(0x10 + i % 240), "LO", "VENDOR", true,
                                                 false);
    return out;
}

/// One C-STORE of a table: the data set of `uid` on `context` of `peer`, which
/// the listener refuses or stores.
struct StoreCase {
    std::string uid;
    RawStoreAssociation& peer;
    T_ASC_PresentationContextID context;
    std::string dataSet;
    bool refused = false;
};

/// Sends each case in turn: one refused is answered 0xC000 with the peak
/// resident memory within 200 MiB of where it was; the others are stored (a
/// success or warning status) and uploaded as they came, behind the
/// listener's meta header.
void expectStoredAsSentOrRefused(FakeCloud& cloud, const std::vector<StoreCase>& cases) {
    std::map<std::string, std::string> stored; // by SOP Instance UID
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        const quarn::test::PeakResident peak;
        ASSERT_TRUE(peak.ok());
        const std::optional<Uint16> status = c.peer.store(c.context, c.uid, c.dataSet);
        ASSERT_TRUE(status.has_value());
        if (c.refused) {
            EXPECT_EQ(*status, 0xC000);
            EXPECT_LT(peak.growth(), std::uint64_t{200} << 20);
            continue;
        }
        EXPECT_TRUE(*status == 0x0000 || (*status & 0xF000) == 0xB000) << *status;
        stored[c.uid] = c.dataSet;
    }
    const auto uploads = cloud.waitUploads(stored.size());
    ASSERT_EQ(uploads.size(), stored.size());
    for (const auto& upload : uploads) {
        SCOPED_TRACE(upload.name);
        ASSERT_TRUE(stored.contains(upload.name));
        EXPECT_TRUE(upload.bytes.ends_with(stored[upload.name]));
    }
}

// Many private creators, or elements in descending order, made the toolkit's
// reading of a data set take time growing with the square of their number, and
// a long creator named by many elements made it hold its copies, gigabytes.
// Beyond 256 creators in a data set, inserts of its elements that would walk
// past their budget, or copies of creators past theirs, a C-STORE is refused as
// one that cannot be read, before the toolkit reads it, with the peak memory
// flat, and the association goes on; a command set of creators ends its
// association unparsed, as a deep one does. At the bound of creators, and with
// the elements out of order of real instances (one element first, a vendor's
// block after the pixel data or after a CT's other vendor groups), the
// instances are stored and uploaded as they came.
TEST_F(SCPTest, DataSetsAndCommandSetsBeyondTheBoundsOfCreatorsAndOrderAreRefused) {
    startScp();
    RawStoreAssociation peer(port_, {UID_LittleEndianImplicitTransferSyntax});
    ASSERT_TRUE(peer.ok());
    const auto names = [](const std::string& uid) {
        return quarncom::test::Nesting{
            .encoding = quarncom::test::Encoding::ImplicitLittle, .sopClass = UID_CTImageStorage, .sopInstance = uid};
    };
    expectStoredAsSentOrRefused(
        cloud_,
        {
            {"1.2.840.99.11.1", peer, 1,
             quarncom::test::nestedDataSet(names("1.2.840.99.11.1")) + manyCreators(quarncom::maxPrivateCreators + 1),
             true},
            {"1.2.840.99.11.1.256", peer, 1,
             quarncom::test::nestedDataSet(names("1.2.840.99.11.1.256")) + manyCreators(quarncom::maxPrivateCreators)},
            {"1.2.840.99.11.2", peer, 1, quarncom::test::descendingElements(names("1.2.840.99.11.2"), 10000), true},
            {"1.2.840.99.11.4", peer, 1, quarncom::test::highElementFirst(names("1.2.840.99.11.4"), 300)},
            {"1.2.840.99.11.5", peer, 1, quarncom::test::blockAfterPixelData(names("1.2.840.99.11.5"), 300)},
            // A CT's 443 elements, then a vendor's block of 250 appended; 2000
            // lower after 2000 higher.
            {"1.2.840.99.11.6", peer, 1, quarncom::test::blockAppended(names("1.2.840.99.11.6"), 441, 250)},
            {"1.2.840.99.11.7", peer, 1, quarncom::test::blockAppended(names("1.2.840.99.11.7"), 2000, 2000)},
            // A creator of 5 MB named by 250 elements, whose copies would take
            // 1.25 GB; 40 creators of 64 bytes named by 10,000.
            {"1.2.840.99.11.8", peer, 1,
             quarncom::test::creatorBlocksDataSet(names("1.2.840.99.11.8"), 1, 5'000'000, 250), true},
            {"1.2.840.99.11.9", peer, 1, quarncom::test::creatorBlocksDataSet(names("1.2.840.99.11.9"), 40, 64, 250)},
        });
    EXPECT_TRUE(waitForRecord("Failed to load incoming DICOM file"));
    EXPECT_TRUE(filesIn(receiving()).empty());

    // A command set of creators behind its elements.
    RawStoreAssociation commands(port_, {UID_LittleEndianImplicitTransferSyntax});
    ASSERT_TRUE(commands.ok());
    const std::string uid = "1.2.840.99.11.3";
    EXPECT_EQ(commands.store(1, uid,
                             quarncom::test::nestedDataSet({.encoding = quarncom::test::Encoding::ImplicitLittle,
                                                            .sopClass = UID_CTImageStorage,
                                                            .sopInstance = uid}),
                             manyCreators(quarncom::maxPrivateCreators + 1)),
              std::nullopt);
    EXPECT_TRUE(waitForRecord("Refusing a command set"));
}

// The toolkit makes an object of every element, item and fragment: a budget of
// them per byte answered 0xC000 to structured reports of 30,000 and 60,000
// content items (the 30,000 deflated as well) and to a sequence of 1,000 items
// of 1,000 elements, which the toolkit reads well within what the objects
// hold. They are stored and uploaded as sent; 5,000 items of 1,000 elements, 5
// million objects, are refused before the toolkit reads them, with the peak
// memory flat, and the association goes on.
TEST_F(SCPTest, ReportsAndSequencesOfManyObjectsAreStoredAndOnesBeyondTheirCountRefused) {
#if defined(__SANITIZE_THREAD__)
    // The threads are those of every other store; the loads of millions of
    // the toolkit's objects alone take minutes under this sanitizer.
    GTEST_SKIP() << "the loads of millions of objects are left to the plain and the address sanitizer's runs";
#endif
    startScp();
    RawStoreAssociation reports(port_, {UID_LittleEndianExplicitTransferSyntax,
                                        UID_DeflatedExplicitVRLittleEndianTransferSyntax},
                                UID_ComprehensiveSRStorage);
    ASSERT_TRUE(reports.ok());
    RawStoreAssociation sequences(port_, {UID_LittleEndianImplicitTransferSyntax});
    ASSERT_TRUE(sequences.ok());
    const auto report = [](const std::string& uid, std::size_t items) {
        return quarncom::test::structuredReport({.sopClass = UID_ComprehensiveSRStorage, .sopInstance = uid}, items);
    };
    const auto items = [](const std::string& uid, std::size_t count) {
        return quarncom::test::itemsOfEmptyElements({.sopClass = UID_CTImageStorage, .sopInstance = uid}, count, 1000);
    };
    expectStoredAsSentOrRefused(cloud_, {
                                            {"1.2.840.99.19.1", reports, 1, report("1.2.840.99.19.1", 30'000)},
                                            {"1.2.840.99.19.2", reports, 1, report("1.2.840.99.19.2", 60'000)},
                                            {"1.2.840.99.19.3", reports, 3,
                                             quarncom::test::deflatedDataSet(report("1.2.840.99.19.3", 30'000))},
                                            {"1.2.840.99.19.4", sequences, 1, items("1.2.840.99.19.4", 1000)},
                                            {"1.2.840.99.19.5", sequences, 1, items("1.2.840.99.19.5", 5000), true},
                                            {"1.2.840.99.19.6", sequences, 1, items("1.2.840.99.19.6", 1)},
                                        });
    EXPECT_TRUE(waitForRecord("Failed to load incoming DICOM file"));
    EXPECT_TRUE(filesIn(receiving()).empty());
}

// Data of odd groups in the old form without creators (ACR-NEMA) holds values of
// any length at (gggg,0010-00FF), which the toolkit reads as creators: a data set
// whose (0009,0020) held 1 KiB was refused as one holding a creator too long. It
// is stored and uploaded byte for byte; one whose creator declares more than the
// data set holds is still refused, and the association goes on.
TEST_F(SCPTest, OldStyleOddGroupValuesOfAnyLengthAreStoredAndUploadedAsSent) {
    startScp();
    RawStoreAssociation peer(port_, {UID_LittleEndianImplicitTransferSyntax});
    ASSERT_TRUE(peer.ok());
    const auto dataSet = [](const std::string& uid) {
        return quarncom::test::nestedDataSet({.encoding = quarncom::test::Encoding::ImplicitLittle,
                                              .sopClass = UID_CTImageStorage,
                                              .sopInstance = uid});
    };
    std::string value;
    for (int i = 0; i < 1024; ++i) value += static_cast<char>(i * 7);
    const std::string uid = "1.2.840.99.15.1";
    const std::string old = dataSet(uid) + quarncom::test::internal::element(0x0009, 0x0020, "LO", value, true, false);
    const std::string cutUid = "1.2.840.99.15.2";
    std::string cut = dataSet(cutUid);
    quarncom::test::internal::put16(cut, 0x0009, false);
    quarncom::test::internal::put16(cut, 0x0020, false);
    quarncom::test::internal::put32(cut, 2000, false);
    cut += value;
    EXPECT_EQ(peer.store(1, cutUid, cut), std::optional<Uint16>(0xC000));
    EXPECT_EQ(peer.store(1, uid, old), std::optional<Uint16>(0x0000));
    const auto uploads = cloud_.waitUploads(1);
    ASSERT_EQ(uploads.size(), 1U);
    EXPECT_EQ(uploads[0].name, uid);
    const auto parts = edge::test::WireTap::splitFile(uploads[0].bytes);
    ASSERT_TRUE(parts) << "the upload is no DICOM file with a meta header";
    EXPECT_TRUE(parts->second == old) << "the uploaded data set differs from the one sent";
    EXPECT_TRUE(waitForRecord("Failed to load incoming DICOM file"));
}

// The toolkit reads a command set from memory, making each value at the length
// it declares: an element of a C-STORE's command set declaring 2 GB in 8 bytes
// made the listener ask for 2 GB. The command set is refused before the toolkit
// reads it (its association ends), and the peak memory stays where it was.
TEST_F(SCPTest, ACommandSetWhoseValueRunsPastItsEndIsRefusedUnread) {
    startScp();
    RawStoreAssociation peer(port_, {UID_LittleEndianImplicitTransferSyntax});
    ASSERT_TRUE(peer.ok());
    const std::string uid = "1.2.840.99.14.1";
    const quarn::test::PeakResident peak;
    ASSERT_TRUE(peak.ok());
    EXPECT_EQ(peer.store(1, uid,
                         quarncom::test::nestedDataSet({.encoding = quarncom::test::Encoding::ImplicitLittle,
                                                        .sopClass = UID_CTImageStorage,
                                                        .sopInstance = uid}),
                         std::string("\x00\x00\x00\x09\xF0\xFF\xFF\x7F" "ABCDEFGH", 16)),
              std::nullopt);
    EXPECT_TRUE(waitForRecord("Refusing a command set"));
    EXPECT_LT(peak.growth(), std::uint64_t{200} << 20);
    EXPECT_LT(peak.mappedGrowth(), std::uint64_t{200} << 20);
}

// The toolkit holds every value of a deflated data set in memory, and its cache
// of private creators makes a value of the length each declares: a C-STORE of
// 1 MB that inflated to 1 GiB, or one of 1 kB whose creator declared 2 GB, made
// the listener hold gigabytes, and was stored. Both are refused (the failure of
// a data set that cannot be read) before the toolkit reads them, nothing of them
// is kept, the peak memory stays near where it was, and the association goes
// on: a deflated instance of ordinary size is stored and uploaded.
TEST_F(SCPTest, DataSetsTheToolkitWouldHoldGigabytesOfAreRefusedAndAnOrdinaryDeflatedOneIsStored) {
    startScp();
    RawStoreAssociation peer(port_, {UID_DeflatedExplicitVRLittleEndianTransferSyntax,
                                     UID_LittleEndianImplicitTransferSyntax, UID_LittleEndianExplicitTransferSyntax});
    ASSERT_TRUE(peer.ok());
    using quarncom::test::Encoding;
    const auto names = [](const std::string& uid, Encoding encoding = Encoding::ExplicitLittle) {
        return quarncom::test::Nesting{.encoding = encoding, .sopClass = UID_CTImageStorage, .sopInstance = uid};
    };
    const std::string inflating = "1.2.840.99.13.1", creator = "1.2.840.99.13.2", ordinary = "1.2.840.99.13.3",
                      implicitCreator = "1.2.840.99.13.4";
    {
        const quarn::test::PeakResident peak;
        ASSERT_TRUE(peak.ok());
        EXPECT_EQ(peer.store(1, inflating, quarncom::test::inflatingDataSet(names(inflating), std::uint64_t{1} << 30)),
                  std::optional<Uint16>(0xC000));
        // As a UT in explicit VR, and as the dictionary's LO in implicit VR.
        EXPECT_EQ(peer.store(5, creator, quarncom::test::longCreatorDataSet(names(creator), 0x7FFFFFFE, 800)),
                  std::optional<Uint16>(0xC000));
        EXPECT_EQ(peer.store(3, implicitCreator,
                             quarncom::test::longCreatorDataSet(names(implicitCreator, Encoding::ImplicitLittle),
                                                                0x7FFFFFFE, 800)),
                  std::optional<Uint16>(0xC000));
        EXPECT_LT(peak.growth(), std::uint64_t{200} << 20);
        EXPECT_LT(peak.mappedGrowth(), std::uint64_t{200} << 20);
    }
    const std::string dataSet = quarncom::test::inflatingDataSet(names(ordinary), 1u << 20);
    EXPECT_EQ(peer.store(1, ordinary, dataSet), std::optional<Uint16>(0x0000));
    const auto uploads = cloud_.waitUploads(1);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].name, ordinary);
    EXPECT_TRUE(uploads[0].bytes.ends_with(dataSet));
    EXPECT_EQ(countOf("Failed to load incoming DICOM file"), 3);
    EXPECT_TRUE(filesIn(receiving()).empty());
}

/// A deflated data set of a CT image `uid` whose pixel data inflates to `zeros`
/// zero bytes: a few hundred kilobytes sent for hundreds of megabytes held.
std::string deflatedCT(const std::string& uid, std::uint64_t zeros) {
    return quarncom::test::inflatingDataSet({.sopClass = UID_CTImageStorage, .sopInstance = uid}, zeros);
}

// The toolkit's loaded file has no move constructor, and each return of it
// cloned every value: a C-STORE of 240 KB whose data set inflated to 240 MiB
// raised the listener's peak by twice that. The reception and the processing
// each hold it once, one after the other, on its way to the upload.
TEST_F(SCPTest, ADeflatedDataSetIsHeldOnceOnItsWayToTheUpload) {
    startScp();
    RawStoreAssociation peer(port_, {UID_DeflatedExplicitVRLittleEndianTransferSyntax});
    ASSERT_TRUE(peer.ok());
    const std::string uid = "1.2.840.99.16.1";
    const std::uint64_t inflated = std::uint64_t{240} << 20;
    const std::string dataSet = deflatedCT(uid, inflated);
    const quarn::test::PeakHeld peak;
    ASSERT_TRUE(peak.ok());
    EXPECT_EQ(peer.store(1, uid, dataSet), std::optional<Uint16>(0x0000));
    const auto uploads = cloud_.waitUploads(1);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_LT(peak.growth(), inflated + (std::uint64_t{64} << 20));
    EXPECT_EQ(uploads[0].name, uid);
    EXPECT_TRUE(uploads[0].bytes.ends_with(dataSet));
}

// Eight modalities sending at once a deflated data set of 128 KB that inflates
// to 128 MiB each made the listener hold up to 2 GB more. The receptions and the
// processing hold no more than the inflated budget together: a reception that
// does not fit within its wait is answered Out of Resources, and a modality
// that tries again after a while has its instance stored and uploaded.
TEST_F(SCPTest, DeflatedDataSetsSentAtOnceHoldTheBudgetAtMostAndAreStoredAsTheModalitiesTryAgain) {
    configure({{"associations", {{"threads", 8}}}});
    startScp();
    constexpr int kPeers = 8;
    const std::uint64_t inflated = std::uint64_t{128} << 20;
    std::vector<std::string> uids, dataSets;
    for (int i = 0; i < kPeers; ++i) {
        uids.push_back("1.2.840.99.17." + std::to_string(i + 1));
        dataSets.push_back(deflatedCT(uids.back(), inflated));
    }
    std::vector<std::vector<std::optional<Uint16>>> answers(kPeers);
    {
        const quarn::test::PeakHeld peak;
        ASSERT_TRUE(peak.ok());
        std::vector<std::thread> peers;
        for (int i = 0; i < kPeers; ++i) {
            peers.emplace_back([&, i] {
                RawStoreAssociation peer(port_, {UID_DeflatedExplicitVRLittleEndianTransferSyntax});
                // As a modality does: the same instance again after a pause, while
                // the listener is out of resources.
                const auto until = std::chrono::steady_clock::now() + 90s;
                do {
                    answers[i].push_back(peer.store(1, uids[i], dataSets[i]));
                    if (answers[i].back() != std::optional<Uint16>(0xA700)) break;
                    std::this_thread::sleep_for(1s);
                } while (std::chrono::steady_clock::now() < until);
            });
        }
        for (std::thread& t : peers) t.join();
        const auto uploads = cloud_.waitUploads(kPeers);
        EXPECT_EQ(uploads.size(), static_cast<std::size_t>(kPeers));
        EXPECT_LT(peak.growth(), quarncom::maxInflatedBytesHeld + (std::uint64_t{128} << 20));
    }
    for (int i = 0; i < kPeers; ++i) {
        SCOPED_TRACE(uids[i]);
        ASSERT_FALSE(answers[i].empty());
        EXPECT_EQ(answers[i].back(), std::optional<Uint16>(0x0000));
        for (std::size_t a = 0; a + 1 < answers[i].size(); ++a)
            EXPECT_EQ(answers[i][a], std::optional<Uint16>(0xA700));
    }
    std::set<std::string> uploaded;
    for (const auto& upload : cloud_.waitUploads(kPeers)) uploaded.insert(upload.name);
    EXPECT_EQ(uploaded, std::set<std::string>(uids.begin(), uids.end()));
    EXPECT_EQ(countOf("Failed to load incoming DICOM file"), 0);
}

/// Whether a modality takes `status` as stored: Success, or a Warning (0xBxxx).
bool stored(const std::optional<Uint16>& status) {
    return status.has_value() && (*status == 0x0000 || (*status & 0xF000) == 0xB000);
}

// A reception that did not fit in the inflated budget was answered 0xA700 at
// once, and many modalities do not send again by themselves; the record said
// at Error that memory ran out. It waits its turn for a while: stored once the
// budget has room within that time, else answered Out of Resources with a
// Warn record in the budget's words.
TEST_F(SCPTest, AC_STOREThatDoesNotFitWaitsItsTurnForAWhileBeforeOutOfResources) {
    startScp();
    RawStoreAssociation peer(port_, {UID_DeflatedExplicitVRLittleEndianTransferSyntax});
    ASSERT_TRUE(peer.ok());
    const std::string kept = "1.2.840.99.19.1", refused = "1.2.840.99.19.2";
    auto others = quarncom::inflatedBudget().take(quarncom::maxInflatedBytesHeld, quarncom::IfBudgetFull::Fail);
    ASSERT_THAT(others, IsOk());
    {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(peer.store(1, refused, deflatedCT(refused, 300u << 10)), std::optional<Uint16>(0xA700));
        EXPECT_GE(std::chrono::steady_clock::now() - start, 10s);
    }
    std::thread release([&] {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (quarncom::inflatedBudget().waiting() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        const quarncom::InflatedBudget::Share given = std::move(*others);
    });
    EXPECT_EQ(peer.store(1, kept, deflatedCT(kept, 300u << 10)), std::optional<Uint16>(0x0000));
    release.join();
    const auto uploads = cloud_.waitUploads(1);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].name, kept);
    const auto warned = record("Incoming DICOM file cannot be loaded now, answered Out of Resources");
    ASSERT_TRUE(warned.has_value());
    EXPECT_EQ(warned->level, quarn::log::Level::Warn);
    // The data set's inflated size: its values and their headers.
    EXPECT_THAT(warned->fields.at("reason").get<std::string>(),
                ::testing::MatchesRegex("Inflated data sets held would pass 512 MiB: 300\\.[0-9]+kiB waited 10s for room"));
    EXPECT_EQ(warned->fields.at("SOPInstanceUID"), refused);
    for (const auto& r : capture_.records()) {
        EXPECT_NE(r.level, quarn::log::Level::Error) << r.message;
        EXPECT_EQ(nlohmann::json(r.fields).dump().find("Cannot allocate memory"), std::string::npos) << r.message;
    }
    EXPECT_TRUE(filesIn(receiving()).empty());
}

// Ten large deflated files in the watched folder and eight large deflated
// C-STOREs at once, with small deflated C-STOREs among them: a small one,
// which fitted in what was free, was answered 0xA700 whenever a large load
// waited ahead of it (24 of 68). Small loads pass the large ones that wait and
// do not fit: every small C-STORE is stored, every folder file uploaded, a
// large C-STORE stored or answered Out of Resources after its wait, and the
// peak stays within the budget.
TEST_F(SCPTest, SmallDeflatedC_STOREsAreStoredWhileLargeDeflatedLoadsWaitTheirTurn) {
    constexpr int kLargePeers = 8, kSmallPeers = 4, kSmallEach = 17, kFolderFiles = 10;
    const fs::path watched = dir_.path() / "watched";
    configure({{"associations", {{"threads", kLargePeers + kSmallPeers}}}},
              {{"dicom-dir",
                {{"path", watched.native()},
                 {"file_threads", 4},
                 {"min_file_interval", "100ms"},
                 {"max_file_interval", "400ms"},
                 {"failsafe_idle_interval", "1h"},
                 {"failsafe_kickback_interval", "1h"}}}});
    const std::uint64_t large = std::uint64_t{128} << 20, small = 300u << 10;
    std::map<std::string, std::string> folderFiles; // SOP Instance UID -> bytes
    fs::create_directories(watched);
    for (int i = 1; i <= kFolderFiles; ++i) {
        const quarncom::test::Nesting n{.sopInstance = "1.2.840.99.20." + std::to_string(i)};
        const std::string bytes =
            quarncom::test::metaHeader(n, quarncom::test::kDeflated) + quarncom::test::inflatingDataSet(n, large);
        std::ofstream(watched / ("large-" + std::to_string(i) + ".dcm"), std::ios::binary) << bytes;
        folderFiles.emplace(n.sopInstance, bytes);
    }
    std::vector<std::string> largeUids, largeSets, smallUids;
    for (int i = 1; i <= kLargePeers; ++i) {
        largeUids.push_back("1.2.840.99.21." + std::to_string(i));
        largeSets.push_back(deflatedCT(largeUids.back(), large));
    }
    for (int i = 1; i <= kSmallPeers * kSmallEach; ++i) smallUids.push_back("1.2.840.99.22." + std::to_string(i));
    startScp();
    std::vector<std::optional<Uint16>> largeAnswers(kLargePeers), smallAnswers(smallUids.size());
    std::set<std::string> expected(smallUids.begin(), smallUids.end());
    for (const auto& [uid, bytes] : folderFiles) expected.insert(uid);
    {
        const quarn::test::PeakHeld peak;
        ASSERT_TRUE(peak.ok());
        std::unique_ptr<edge::service::dcm::Dir> folder = std::make_unique<edge::service::dcm::Dir>(
            edge::service::dcm::Dir::Environment{cloud_.link(), {}, quarn::file::Path(dir_.path() / "scratch"),
                                                 quarn::file::Path(dir_.path() / "attempts"), {},
                                                 quarn::file::Path(dir_.path() / "copies"), {}});
        fs::create_directories(dir_.path() / "scratch");
        ASSERT_NO_THROW(folder->init());
        std::vector<std::thread> peers;
        for (int i = 0; i < kLargePeers; ++i) {
            peers.emplace_back([&, i] {
                RawStoreAssociation peer(port_, {UID_DeflatedExplicitVRLittleEndianTransferSyntax});
                largeAnswers[i] = peer.store(1, largeUids[i], largeSets[i]);
            });
        }
        // The small ones come while large loads wait for the budget.
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (quarncom::inflatedBudget().waiting() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(2ms);
        EXPECT_GT(quarncom::inflatedBudget().waiting(), 0u) << "no large load waited";
        for (int p = 0; p < kSmallPeers; ++p) {
            peers.emplace_back([&, p] {
                RawStoreAssociation peer(port_, {UID_DeflatedExplicitVRLittleEndianTransferSyntax});
                for (int k = 0; k < kSmallEach; ++k) {
                    const std::size_t i = static_cast<std::size_t>(p * kSmallEach + k);
                    smallAnswers[i] = peer.store(1, smallUids[i], deflatedCT(smallUids[i], small));
                }
            });
        }
        for (std::thread& t : peers) t.join();
        for (int i = 0; i < kLargePeers; ++i)
            if (stored(largeAnswers[i])) expected.insert(largeUids[i]);
        const auto uploads = cloud_.waitUploads(expected.size());
        EXPECT_EQ(uploads.size(), expected.size());
        const auto settled = std::chrono::steady_clock::now() + 60s;
        while (folder->contextCount() > 0 && std::chrono::steady_clock::now() < settled)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(folder->contextCount(), 0u);
        EXPECT_LT(peak.growth(), quarncom::maxInflatedBytesHeld + (std::uint64_t{128} << 20));
    }
    int smallRefused = 0;
    for (std::size_t i = 0; i < smallUids.size(); ++i) {
        EXPECT_TRUE(stored(smallAnswers[i])) << smallUids[i] << " answered "
                                             << (smallAnswers[i] ? std::to_string(*smallAnswers[i]) : "nothing");
        smallRefused += stored(smallAnswers[i]) ? 0 : 1;
    }
    EXPECT_EQ(smallRefused, 0) << "of " << smallUids.size();
    for (int i = 0; i < kLargePeers; ++i)
        EXPECT_TRUE(stored(largeAnswers[i]) || largeAnswers[i] == std::optional<Uint16>(0xA700)) << largeUids[i];
    std::set<std::string> uploaded;
    for (const auto& upload : cloud_.waitUploads(expected.size())) uploaded.insert(upload.name);
    EXPECT_EQ(uploaded, expected);
    EXPECT_FALSE(fs::exists(watched / "rejected") && !fs::is_empty(watched / "rejected"));
    EXPECT_EQ(countOf("Failed to load incoming DICOM file"), 0);
}

// The toolkit parses a command set as it arrives, before the listener sees it:
// one nested thousands deep ends its association unparsed, and the listener
// goes on serving.
TEST_F(SCPTest, ACommandSetNestedTooDeepEndsItsAssociationAndTheListenerGoesOn) {
    startScp();
    for (const std::size_t levels : {8000u, 40000u}) {
        SCOPED_TRACE(levels);
        RawStoreAssociation peer(port_, {UID_LittleEndianImplicitTransferSyntax});
        ASSERT_TRUE(peer.ok());
        const std::string uid = "1.2.840.99.9." + std::to_string(levels);
        const std::string deep = quarncom::test::nestedLevels(
            {.levels = levels, .encoding = quarncom::test::Encoding::ImplicitLittle, .group = 0x0000,
             .element = 0x7777});
        EXPECT_EQ(peer.store(1, uid,
                             quarncom::test::nestedDataSet({.encoding = quarncom::test::Encoding::ImplicitLittle,
                                                            .sopClass = UID_CTImageStorage,
                                                            .sopInstance = uid}),
                             deep),
                  std::nullopt);
    }
    EXPECT_TRUE(waitForRecord("Refusing a command set"));
    RawStoreAssociation next(port_, {UID_LittleEndianImplicitTransferSyntax});
    ASSERT_TRUE(next.ok());
    const std::string uid = "1.2.840.99.9.1";
    EXPECT_EQ(next.store(1, uid, quarncom::test::nestedDataSet({.encoding = quarncom::test::Encoding::ImplicitLittle,
                                                            .sopClass = UID_CTImageStorage,
                                                            .sopInstance = uid})),
              std::optional<Uint16>(0x0000));
    EXPECT_EQ(cloud_.waitUploads(1).size(), 1u);
}

// A P-DATA-TF may carry any number of PDVs, and a command set may be cut
// anywhere. Packed every way, against each maximum a peer announces, each
// C-STORE is answered and its data set stored and uploaded byte for byte.
TEST_F(SCPTest, EveryPackingOfPDVsIsStoredAsSent) {
    using edge::test::Packing;
    startScp();
    std::map<std::string, std::string> sent; // by SOP Instance UID
    for (const long maxPDU : {4096L, 16384L, 0L}) {
        RawStoreAssociation peer(port_, {UID_LittleEndianImplicitTransferSyntax}, UID_CTImageStorage, maxPDU);
        ASSERT_TRUE(peer.ok());
        for (const Packing packing : {Packing::CommandApart, Packing::CommandWithOneData, Packing::CommandWithAllData,
                                      Packing::DataInPairs, Packing::CommandInFragments}) {
            SCOPED_TRACE(testing::Message() << edge::test::packingName(packing) << ", peer's maximum " << maxPDU);
            const std::string uid = "1.2.840.99.12." + std::to_string(maxPDU) + "." + std::to_string(int(packing));
            const std::string dataSet =
                quarncom::test::nestedDataSet({.encoding = quarncom::test::Encoding::ImplicitLittle,
                                               .sopClass = UID_CTImageStorage, .sopInstance = uid}) +
                edge::test::implicitElement(0x0010, 0x4000, std::string(24000, 'x'));
            const std::optional<Uint16> status = peer.storePacked(packing, uid, dataSet, 4000);
            ASSERT_TRUE(status.has_value());
            EXPECT_TRUE(*status == 0x0000 || (*status & 0xF000) == 0xB000) << *status;
            sent[uid] = dataSet;
        }
    }
    const auto uploads = cloud_.waitUploads(sent.size());
    ASSERT_EQ(uploads.size(), sent.size());
    for (const auto& upload : uploads) {
        SCOPED_TRACE(upload.name);
        ASSERT_TRUE(sent.contains(upload.name));
        // The file is the listener's meta header, then the data set's bytes as they came.
        EXPECT_TRUE(upload.bytes.ends_with(sent[upload.name]));
        EXPECT_GT(upload.bytes.size(), sent[upload.name].size());
    }
}

// Patient data: the listener's folders are 0700 and its received files 0600,
// whatever the process's umask lets through, and the service folder it creates too.
TEST_F(SCPTest, TheListenersFoldersAndFilesArePrivate) {
    cloud_.uploadsFail(true);
    configure({{"processing", {{"max_retries", 0}, {"retry_interval", "1h"}}}});
    const mode_t oldMask = ::umask(0);
    startScp();
    ::umask(oldMask);
    for (const fs::path& folder : {scpDir(), receiving(), incoming(), processed()}) {
        SCOPED_TRACE(folder);
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700U);
    }
    // Hold the received file in "incoming" (processing cannot write its output).
    fs::remove_all(processed());
    std::ofstream(processed()) << "not a folder";
    const auto file = makeImage("private.dcm", "1.2.826.0.15.1");
    const auto old = ::umask(0);
    const auto sent = storescu({file});
    ::umask(old);
    EXPECT_THAT(sent.out, HasSubstr("Received Store Response (Success)"));
    std::vector<fs::path> names;
    for (int i = 0; i < 500 && names.empty(); ++i) {
        names = filesIn(incoming());
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(names.size(), 1U);
    struct stat st {};
    ASSERT_EQ(::stat(names[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    fs::remove(processed());
}

/// A TCP connection to the listener on 127.0.0.1 that the test writes raw bytes on.
class RawPeer {
public:
    explicit RawPeer(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawPeer() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    /// Resets the connection (SO_LINGER 0, then close): the listener's next
    /// write to it fails, as with a peer gone mid-negotiation. Another thread
    /// may call it while this one sends.
    void reset() {
        const int fd = fd_.exchange(-1);
        if (fd < 0) return;
        const linger now{1, 0};
        (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        ::close(fd);
    }
    /// Whether the listener closed the connection within `limit` (reading and
    /// discarding whatever it sent before).
    bool closedWithin(std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        char buffer[4096];
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return true;
            if (!firstByte_) firstByte_ = static_cast<unsigned char>(buffer[0]);
        }
        return false;
    }
    /// The type of the first PDU the listener sent (read by closedWithin), if any.
    std::optional<unsigned char> answer() const { return firstByte_; }
    /// The length of the latest PDU nextPdu read, its header counted.
    std::size_t pduBytes() const { return pduBytes_; }
    /// Reads the next whole PDU the listener sends within `limit`: its type, or
    /// nothing when the connection closed or the time ran out first.
    std::optional<unsigned char> nextPdu(std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        std::string pdu;
        char buffer[4096];
        while (std::chrono::steady_clock::now() < until) {
            if (pdu.size() >= 6) {
                std::uint64_t length = 0;
                for (int i = 2; i < 6; ++i) length = (length << 8) | static_cast<unsigned char>(pdu[i]);
                if (pdu.size() >= 6 + length) {
                    pduBytes_ = pdu.size();
                    return static_cast<unsigned char>(pdu[0]);
                }
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            // One byte at a time: nothing of the next PDU is taken with this one.
            const ssize_t n = ::recv(fd_, buffer, 1, 0);
            if (n <= 0) return std::nullopt;
            pdu.append(buffer, static_cast<std::size_t>(n));
        }
        return std::nullopt;
    }

private:
    std::atomic<int> fd_{-1};
    bool connected_ = false;
    std::optional<unsigned char> firstByte_;
    std::size_t pduBytes_ = 0;
};

/// The header of an A-ASSOCIATE-RQ announcing 1000 bytes, and nothing more.
const std::string kHalfRequest("\x01\x00\x00\x00\x03\xE8", 6);

TEST_F(SCPTest, SilentAndHalfSentRequestsHoldNoOneUp) {
    // Generous request time-out: the echo must not wait for it.
    configure({{"associations", {{"request_timeout", "20s"}}}});
    startScp();
    RawPeer silent(port_);
    RawPeer half(port_);
    ASSERT_TRUE(silent.connected() && half.connected());
    ASSERT_TRUE(half.send(kHalfRequest));
    std::this_thread::sleep_for(300ms); // both are with the listener before the echo

    const auto before = std::chrono::steady_clock::now();
    const auto echo = run("echoscu -to 10 -ta 10 127.0.0.1 " + std::to_string(port_));
    EXPECT_EQ(echo.status, 0) << echo.out;
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST_F(SCPTest, ARequestNotSentInTimeIsClosedWithARecord) {
    configure({{"associations", {{"request_timeout", "1s"}}}});
    startScp();
    RawPeer silent(port_);
    RawPeer half(port_);
    ASSERT_TRUE(silent.connected() && half.connected());
    ASSERT_TRUE(half.send(kHalfRequest));
    // Closed after the time-out, not after the toolkit's usual minute or more.
    EXPECT_TRUE(silent.closedWithin(20s));
    EXPECT_TRUE(half.closedWithin(20s));
    EXPECT_TRUE(waitForRecord("Association request failed"));
    const auto echo = run("echoscu 127.0.0.1 " + std::to_string(port_));
    EXPECT_EQ(echo.status, 0) << echo.out;
}

TEST_F(SCPTest, WithEveryWorkerHeldARequestIsTurnedAwayAtOnce) {
    configure({{"associations", {{"threads", 1}, {"request_timeout", "30s"}}}});
    startScp();
    IdleAssociation busy(port_);
    ASSERT_TRUE(busy.accepted());
    // Silent peers hold the workers that read and refuse requests.
    std::vector<std::unique_ptr<RawPeer>> silent;
    for (int i = 0; i < 4; ++i) {
        silent.push_back(std::make_unique<RawPeer>(port_));
        ASSERT_TRUE(silent.back()->connected());
        std::this_thread::sleep_for(200ms);
    }
    const auto before = std::chrono::steady_clock::now();
    const auto turnedAway = run("echoscu -to 20 -ta 20 127.0.0.1 " + std::to_string(port_));
    EXPECT_NE(turnedAway.status, 0) << turnedAway.out;
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_TRUE(waitForRecord("Could not handle association from"));
}

TEST_F(SCPTest, IdleAssociationsAreAbortedAndFreeTheirWorkers) {
    configure({{"associations", {{"threads", 2}, {"idle_timeout", "3s"}}}});
    startScp();
    IdleAssociation first(port_);
    IdleAssociation second(port_);
    ASSERT_TRUE(first.accepted() && second.accepted());
    const auto opened = std::chrono::steady_clock::now();
    // Both workers are held: a modality is turned away for now.
    const auto refused = run("echoscu -v 127.0.0.1 " + std::to_string(port_));
    EXPECT_THAT(refused.out, HasSubstr("Local Limit Exceeded"));

    // Once the idle time-out has passed, the idle ones are aborted and the echo gets through.
    std::this_thread::sleep_until(opened + 3s + 500ms);
    std::optional<quarncom::test::Ran> echo;
    while (std::chrono::steady_clock::now() < opened + 3s + 5s) {
        echo = run("echoscu -v 127.0.0.1 " + std::to_string(port_));
        if (echo->status == 0) break;
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->status, 0) << echo->out;
    EXPECT_EQ(first.receive(5), DUL_PEERABORTEDASSOCIATION);
    EXPECT_EQ(second.receive(5), DUL_PEERABORTEDASSOCIATION);
    int aborted = 0;
    for (const auto& r : capture_.records())
        if (r.message.starts_with("Aborting idle association") && r.level == quarn::log::Level::Warn) ++aborted;
    EXPECT_EQ(aborted, 2);
}

TEST_F(SCPTest, AnAssociationThreadCountThatWrapsIsRefusedAtInit) {
    configure({{"associations", {{"threads", std::numeric_limits<std::uint64_t>::max()}}}});
    SCP scp("dicom-scp", SCP::Environment{cloud_.link(), quarn::file::Path(dir_.path() / "tmp"), {}});
    EXPECT_THAT(quarn::test::thrown([&] { scp.init(); }),
                quarn::test::HasError(quarn::error::Code::InvalidParam,
                                      ::testing::AllOf(HasSubstr("services.dicom-scp.associations.threads"),
                                                       HasSubstr("18446744073709551615"))));
    scp.deinit();
    // The port stays free for a listener with a sound setting.
    configure({{"associations", {{"threads", 2}}}});
    startScp();
    const auto echo = run("echoscu 127.0.0.1 " + std::to_string(port_));
    EXPECT_EQ(echo.status, 0) << echo.out;
}

} // namespace

#if defined(__has_include)
#if __has_include(<sanitizer/lsan_interface.h>) && (defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_LEAK__))
#include <sanitizer/lsan_interface.h>
#define SCP_TEST_LEAK_CHECK 1
#endif
#endif

namespace {

/// The bytes of an A-ASSOCIATE-RQ: `items` (application context, presentation
/// contexts, user information) after the fixed fields, with the PDU length
/// `declared` when given, else the true one.
std::string associateRQ(const std::string& items, std::optional<std::uint32_t> declared = std::nullopt) {
    std::string body;
    body += std::string("\x00\x01\x00\x00", 4);     // protocol version, reserved
    body += std::string("ANY-SCP         ", 16);    // called AE title
    body += std::string("RAWPEER         ", 16);    // calling AE title
    body += std::string(32, '\0');
    body += items;
    const std::uint32_t length = declared.value_or(static_cast<std::uint32_t>(body.size()));
    std::string pdu("\x01\x00", 2);
    for (int shift = 24; shift >= 0; shift -= 8) pdu += static_cast<char>((length >> shift) & 0xFF);
    return pdu + body;
}

/// One item or sub-item: type, reserved, 16-bit length (`declared` when given), value.
std::string item(unsigned char type, const std::string& value, std::optional<std::uint16_t> declared = std::nullopt) {
    const std::uint16_t length = declared.value_or(static_cast<std::uint16_t>(value.size()));
    return std::string{static_cast<char>(type), '\0', static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)} +
           value;
}

std::string presentationContext(const std::string& abstractSyntax) {
    return item(0x20, std::string("\x01\x00\x00\x00", 4) + item(0x30, abstractSyntax) +
                          item(0x40, UID_LittleEndianImplicitTransferSyntax));
}

const std::string kMaxLength = item(0x51, std::string("\x00\x00\x40\x00", 4));

/// Presentation contexts for Verification that make a request of over 300 KB,
/// more than a socket's receive buffer holds unless raised beyond the system's
/// usual bound: 127 contexts, each proposing 40 transfer syntaxes of 64 bytes
/// (the most the toolkit takes is 50) and Implicit VR Little Endian.
std::string largeVerificationContexts() {
    std::string syntaxes;
    for (int i = 0; i < 40; ++i) {
        std::string uid = "1.2.840.10008.1.2.4." + std::to_string(1000 + i) + ".";
        uid.resize(64, '1');
        syntaxes += item(0x40, uid);
    }
    syntaxes += item(0x40, UID_LittleEndianImplicitTransferSyntax);
    std::string contexts;
    for (int id = 1; id <= 253; id += 2)
        contexts += item(0x20, std::string{static_cast<char>(id), '\0', '\0', '\0'} + item(0x30, UID_VerificationSOPClass) +
                                   syntaxes);
    return contexts;
}

TEST_F(SCPTest, RefusedAndIllFormedRequestsLeaveNothingAllocated) {
#ifndef SCP_TEST_LEAK_CHECK
    GTEST_SKIP() << "needs LeakSanitizer (the sanitizer build)";
#else
    startScp();
    const std::string context = item(0x10, "1.2.840.10008.3.1.1.1");
    const std::string userInfo = item(0x50, kMaxLength);
    struct Case {
        const char* what;
        std::string pdu;
    };
    const std::vector<Case> cases = {
        {"another application context",
         associateRQ(item(0x10, "1.2.3.4") + presentationContext(UID_VerificationSOPClass) + userInfo)},
        {"no acceptable presentation context",
         associateRQ(context + presentationContext("1.2.3.4.5") + userInfo)},
        {"a presentation context running past its PDU",
         associateRQ(context + item(0x20, std::string("\x01\x00\x00\x00", 4) + item(0x30, UID_VerificationSOPClass),
                                    0x0400) +
                     userInfo)},
        {"a presentation context without a transfer syntax",
         associateRQ(context + item(0x20, std::string("\x01\x00\x00\x00", 4) + item(0x30, UID_VerificationSOPClass)) +
                     userInfo)},
        {"user information running past its PDU",
         associateRQ(context + presentationContext(UID_VerificationSOPClass) + item(0x50, kMaxLength, 0x0400))},
        {"a user identity running past its user information",
         associateRQ(context + presentationContext(UID_VerificationSOPClass) +
                     item(0x50, kMaxLength + item(0x58, std::string("\x01\x00\x00\x10user", 8))))},
        {"a PDU shorter than its fixed fields", associateRQ("", 20)},
        // The presentation context item of an A-ASSOCIATE-AC (result: refused,
        // or accepted with its transfer syntax), and an item no PDU uses.
        {"an A-ASSOCIATE-AC's presentation context alone",
         associateRQ(context + item(0x21, std::string("\x01\x00\x03\x00", 4)) + userInfo)},
        {"an A-ASSOCIATE-AC's presentation context beside a good one",
         associateRQ(context + presentationContext(UID_VerificationSOPClass) +
                     item(0x21, std::string("\x03\x00\x03\x00", 4)) + userInfo)},
        {"an A-ASSOCIATE-AC's presentation context with a transfer syntax",
         associateRQ(context +
                     item(0x21, std::string("\x01\x00\x00\x00", 4) + item(0x40, UID_LittleEndianImplicitTransferSyntax)) +
                     userInfo)},
        {"an item of a type no PDU uses",
         associateRQ(context + presentationContext(UID_VerificationSOPClass) + userInfo + item(0x77, "unknown"))},
        {"an A-ASSOCIATE-AC's presentation context in a request larger than the receive buffer",
         associateRQ(context + largeVerificationContexts() + item(0x21, std::string("\xff\x00\x03\x00", 4)) +
                     userInfo)},
        {"a request larger than the toolkit takes", associateRQ(context, 1u << 21)},
        // User identities the toolkit keeps only the last of, or reads as a request.
        {"two user identities",
         associateRQ(context + presentationContext("1.2.3.4.5") +
                     item(0x50, kMaxLength + item(0x58, std::string("\x01\x00\x00\x01" "a\x00\x00", 7)) +
                                    item(0x58, std::string("\x01\x00\x00\x01" "b\x00\x00", 7))))},
        {"a user identity answer",
         associateRQ(context + presentationContext("1.2.3.4.5") +
                     item(0x50, kMaxLength + item(0x59, std::string("\x00\x02ok", 4))))},
    };
    // A first round lets the toolkit make what it keeps for good (its dictionaries).
    // Every request is answered: an A-ASSOCIATE-RJ, or the A-ABORT of the check.
    for (const Case& c : cases) {
        RawPeer peer(port_);
        ASSERT_TRUE(peer.connected());
        ASSERT_TRUE(peer.send(c.pdu));
        EXPECT_TRUE(peer.closedWithin(20s)) << c.what;
        EXPECT_THAT(peer.answer(), ::testing::AnyOf(std::optional<unsigned char>(0x03), std::optional<unsigned char>(0x07)))
            << c.what;
    }
    ASSERT_EQ(__lsan_do_recoverable_leak_check(), 0) << "leaks before the refused requests";
    int sent = 0;
    while (sent < 1000) {
        for (const Case& c : cases) {
            RawPeer peer(port_);
            ASSERT_TRUE(peer.connected());
            ASSERT_TRUE(peer.send(c.pdu));
            ASSERT_TRUE(peer.closedWithin(20s)) << c.what;
            ++sent;
        }
    }
    // The listener is still sound, and all its workers are back.
    const auto echo = run("echoscu 127.0.0.1 " + std::to_string(port_));
    EXPECT_EQ(echo.status, 0) << echo.out;
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "the refused requests leaked (see the report above)";
    // Refused by the listener's check, before the toolkit could fail it.
    bool refused = false;
    bool refusedAnswerItem = false;
    for (const auto& r : capture_.records()) {
        EXPECT_THAT(r.message, ::testing::Not(HasSubstr("DUL Presentation Context translation failure")));
        refused = refused || r.message.find("a presentation context without a transfer syntax") != std::string::npos;
        refusedAnswerItem = refusedAnswerItem || r.message.find("an item of type 0x21") != std::string::npos;
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(refusedAnswerItem);
#endif
}

// A request larger than the socket's receive buffer is read whole to be
// checked; the toolkit then reads those very bytes, and the association goes on.
TEST_F(SCPTest, ARequestLargerThanTheReceiveBufferIsCheckedAndAccepted) {
    startScp();
    RawPeer peer(port_);
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.send(associateRQ(item(0x10, "1.2.840.10008.3.1.1.1") + largeVerificationContexts() +
                                      item(0x50, kMaxLength))));
    EXPECT_EQ(peer.nextPdu(20s), std::optional<unsigned char>(0x02)) << "an A-ASSOCIATE-AC";
    ASSERT_TRUE(peer.send(std::string("\x05\x00\x00\x00\x00\x04\x00\x00\x00\x00", 10)));
    EXPECT_EQ(peer.nextPdu(20s), std::optional<unsigned char>(0x06)) << "an A-RELEASE-RP";
}

/// `count` presentation contexts (ids 1, 3, 5, ...) of `abstractSyntax`, each
/// proposing Explicit VR Little Endian alone, as storescu proposes the many it
/// may send; with 128 of a storage class the listener's A-ASSOCIATE-AC is
/// larger than 4 KB.
std::string explicitContexts(const std::string& abstractSyntax, int count) {
    std::string contexts;
    for (int i = 0; i < count; ++i)
        contexts += item(0x20, std::string{static_cast<char>(2 * i + 1), '\0', '\0', '\0'} + item(0x30, abstractSyntax) +
                                   item(0x40, UID_LittleEndianExplicitTransferSyntax));
    return contexts;
}

/// A log sink that plays a peer resetting its connection after its request and
/// before the answer: when the listener records that it took a request
/// ("Incoming association request", with the DICOM topic on), the peer handed
/// to resetNext is reset there and then, on the listener's thread, so that the
/// A-ASSOCIATE-AC or -RJ that follows cannot be written. It keeps the records
/// of the associations that failed.
class ResetBeforeAnswer final : public quarn::log::Sink {
public:
    /// Resets `peer` when the listener takes the next request (null: none).
    void resetNext(RawPeer* peer) {
        const std::lock_guard lock(mutex_);
        peer_ = peer;
    }

    /// Waits (up to 20 s) until `n` associations have failed; whether they have.
    bool waitFailures(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return failures_.size() >= n && peer_ == nullptr; });
    }
    std::vector<std::string> failures() {
        const std::lock_guard lock(mutex_);
        return failures_;
    }

    void write(std::optional<quarn::log::Level>, quarn::string::StrView message, std::optional<quarn::log::Topic>,
               const quarn::log::Fields&, const std::source_location&, const quarn::log::TimeStamp&) override {
        const std::string_view text(message.data(), message.size());
        {
            const std::lock_guard lock(mutex_);
            if (text.starts_with("Incoming association request")) {
                if (peer_ != nullptr) std::exchange(peer_, nullptr)->reset();
            } else if (text.starts_with("Failure when handling association:")) {
                failures_.emplace_back(text);
            } else {
                return;
            }
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    RawPeer* peer_ = nullptr;
    std::vector<std::string> failures_;
};

// A peer that resets its connection after its request and before the answer (a
// flaky network, a port scanner): the A-ASSOCIATE-AC or -RJ cannot be sent, and
// what the toolkit made for that answer is freed all the same; an association
// whose acknowledgement did not go out is dropped. The toolkit writes an
// acknowledgement of more than 4 KB (many contexts, as storescu proposes) from
// a buffer it allocates. Under the leak check hundreds of resets
// leave nothing allocated; the listener still answers a C-ECHO and stores a
// C-STORE.
TEST_F(SCPTest, AnswersToPeersResetBeforeThemLeaveNothingAllocated) {
    startScp();
    const std::string context = item(0x10, "1.2.840.10008.3.1.1.1");
    const std::string userInfo = item(0x50, kMaxLength);
    constexpr const char* kNotAcknowledged = "Failed to send the A-ASSOCIATE-AC: association dropped, not acknowledged";
    struct Case {
        const char* what;
        std::string pdu;
        unsigned char answer;      ///< the PDU type a peer that waits is sent
        std::size_t answerAbove;   ///< bytes that answer is longer than
        const char* failure;       ///< what the failure to send it says
        std::size_t resets;        ///< how many peers reset before it
    };
    const std::vector<Case> cases = {
        {"an acknowledgement of 128 contexts", associateRQ(context + explicitContexts(UID_CTImageStorage, 128) + userInfo),
         0x02, 4096, kNotAcknowledged, 300},
        {"an acknowledgement of one context", associateRQ(context + explicitContexts(UID_CTImageStorage, 1) + userInfo),
         0x02, 0, kNotAcknowledged, 100},
        {"a refusal of 128 contexts", associateRQ(context + explicitContexts("1.2.3.4.5", 128) + userInfo), 0x03, 0,
         "sendAssociationRJTCP", 100},
    };
    // A first round lets the toolkit make what it keeps for good, and shows
    // each answer as a peer that waits for it sees it; an acknowledged
    // association is released.
    for (const Case& c : cases) {
        RawPeer peer(port_);
        ASSERT_TRUE(peer.connected());
        ASSERT_TRUE(peer.send(c.pdu));
        EXPECT_EQ(peer.nextPdu(20s), std::optional<unsigned char>(c.answer)) << c.what;
        EXPECT_GT(peer.pduBytes(), c.answerAbove) << c.what;
        if (c.answer == 0x02) {
            ASSERT_TRUE(peer.send(std::string("\x05\x00\x00\x00\x00\x04\x00\x00\x00\x00", 10)));
            EXPECT_EQ(peer.nextPdu(20s), std::optional<unsigned char>(0x06)) << c.what << ": an A-RELEASE-RP";
        } else {
            EXPECT_TRUE(peer.closedWithin(20s)) << c.what;
        }
    }
#ifdef SCP_TEST_LEAK_CHECK
    ASSERT_EQ(__lsan_do_recoverable_leak_check(), 0) << "leaks before the resets";
#endif

    const auto resets = std::make_shared<ResetBeforeAnswer>();
    quarn::log::registerSink(resets);
    const quarn::Scope unregister([&] { quarn::log::unregisterSink(resets); });
    quarn::log::options().enabledTopics[static_cast<std::size_t>(quarn::log::Topic::DICOM)] = true;
#ifdef SCP_TEST_LEAK_CHECK
    constexpr std::size_t kMostResets = std::numeric_limits<std::size_t>::max();
#else
    // Without the leak check a few show that nothing is freed twice and that
    // the listener goes on.
    constexpr std::size_t kMostResets = 20;
#endif
    std::size_t failed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t n = std::min(c.resets, kMostResets);
        for (std::size_t i = 0; i < n; ++i) {
            RawPeer peer(port_);
            ASSERT_TRUE(peer.connected());
            resets->resetNext(&peer);
            const quarn::Scope forget([&] { resets->resetNext(nullptr); });
            ASSERT_TRUE(peer.send(c.pdu));
            ASSERT_TRUE(resets->waitFailures(++failed));
        }
        // Every answer failed to go out, after the reset: an acknowledgement
        // on the connection, which the toolkit took as sent, a refusal in the
        // toolkit's own send.
        const std::vector<std::string> failures = resets->failures();
        for (std::size_t i = failed - n; i < failed; ++i) ASSERT_THAT(failures[i], HasSubstr(c.failure));
    }
    quarn::log::options().enabledTopics[static_cast<std::size_t>(quarn::log::Topic::DICOM)] = false;

    const auto echo = run("echoscu 127.0.0.1 " + std::to_string(port_));
    EXPECT_EQ(echo.status, 0) << echo.out;
    const fs::path file = makeImage("after-resets.dcm", "1.2.826.0.1.70");
    const auto sent = storescu({file}, "-aet MODALITY -aec FERROW");
    EXPECT_EQ(sent.status, 0) << sent.out;
    EXPECT_THAT(sent.out, HasSubstr("Received Store Response (Success)"));
    EXPECT_EQ(cloud_.waitUploads(1).size(), 1u);
#ifdef SCP_TEST_LEAK_CHECK
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "the answers not sent leaked (see the report above)";
#endif
}

} // namespace

namespace {

/// An association of this process's own (Verification on context 1, CT Image
/// Storage on context 3, both implicit VR little endian) on whose connection the
/// test writes PDUs byte by byte, as a peer behind a slow or lossy link would.
class SlowPeer {
public:
    explicit SlowPeer(int port) {
        if (ASC_initializeNetwork(NET_REQUESTOR, 0, 10, &net_).bad()) return;
        T_ASC_Parameters* params = nullptr;
        ASC_createAssociationParameters(&params, ASC_DEFAULTMAXPDU);
        ASC_setAPTitles(params, "SLOW", "ANY-SCP", nullptr);
        ASC_setPresentationAddresses(params, "localhost", ("127.0.0.1:" + std::to_string(port)).c_str());
        const char* syntaxes[] = {UID_LittleEndianImplicitTransferSyntax};
        ASC_addPresentationContext(params, 1, UID_VerificationSOPClass, syntaxes, 1);
        ASC_addPresentationContext(params, 3, UID_CTImageStorage, syntaxes, 1);
        if (ASC_requestAssociation(net_, params, &association_).bad()) return;
        accepted_ = ASC_countAcceptedPresentationContexts(association_->params) == 2;
        if (DcmTransportConnection* c = DUL_getTransportConnection(association_->DULassociation))
            fd_ = SocketOf::get(*c);
    }
    ~SlowPeer() {
        if (association_ != nullptr) {
            ASC_abortAssociation(association_);
            ASC_destroyAssociation(&association_);
        }
        if (net_ != nullptr) ASC_dropNetwork(&net_);
    }
    bool accepted() const { return accepted_ && fd_ >= 0; }

    /// Writes `bytes` on the connection; false when they could not all go.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    /// Writes `bytes` steadily at `perSecond` bytes a second, a piece every
    /// 50 ms; false when a piece could not go.
    bool sendPaced(std::string_view bytes, double perSecond) {
        const auto start = std::chrono::steady_clock::now();
        std::size_t sent = 0;
        for (int tick = 1; sent < bytes.size(); ++tick) {
            const auto due = std::min(bytes.size(), static_cast<std::size_t>(perSecond * 0.05 * tick));
            if (!send(bytes.substr(sent, due - sent))) return false;
            sent = due;
            std::this_thread::sleep_until(start + tick * 50ms);
        }
        return true;
    }
    /// Writes `pdu` in the pieces that `cuts` (offsets, ascending) make, `gap`
    /// apart; false when a piece could not go.
    bool sendCut(const std::string& pdu, const std::vector<std::size_t>& cuts, std::chrono::milliseconds gap) {
        std::size_t at = 0;
        for (const std::size_t cut : cuts) {
            if (!send(std::string_view(pdu).substr(at, cut - at))) return false;
            at = cut;
            std::this_thread::sleep_for(gap);
        }
        return send(std::string_view(pdu).substr(at));
    }

    /// The response to a C-ECHO-RQ, within `seconds`: its status, none when
    /// another message, a failure or nothing came.
    std::optional<Uint16> echoStatus(int seconds) {
        const std::optional<T_DIMSE_Message> message = response(seconds);
        if (!message || message->CommandField != DIMSE_C_ECHO_RSP) return std::nullopt;
        return message->msg.CEchoRSP.DimseStatus;
    }
    /// The same for a C-STORE-RQ.
    std::optional<Uint16> storeStatus(int seconds) {
        const std::optional<T_DIMSE_Message> message = response(seconds);
        if (!message || message->CommandField != DIMSE_C_STORE_RSP) return std::nullopt;
        return message->msg.CStoreRSP.DimseStatus;
    }

    /// Waits until the listener ends the association (an A-ABORT or the
    /// connection closed), writing `piece` bytes of `trickle` every `gap`
    /// meanwhile; when it ended, none when it did not by `until`.
    std::optional<std::chrono::steady_clock::time_point> waitEnded(std::chrono::steady_clock::time_point until,
                                                                   std::string_view trickle = {},
                                                                   std::chrono::milliseconds gap = 1000ms,
                                                                   std::size_t piece = 1) {
        return quarncom::test::trickleUntilEnded(fd_, until, trickle, gap, piece);
    }

private:
    /// The toolkit keeps a connection's socket to itself; a derived class reads it.
    struct SocketOf : DcmTransportConnection {
        static int get(DcmTransportConnection& c) { return (c.*(&SocketOf::getSocket))(); }
    };

    /// The next message from the listener within `seconds`, none on a failure.
    std::optional<T_DIMSE_Message> response(int seconds) {
        T_ASC_PresentationContextID id = 0;
        T_DIMSE_Message message{};
        DcmDataset* detail = nullptr;
        const OFCondition got = DIMSE_receiveCommand(association_, DIMSE_NONBLOCKING, seconds, &id, &message, &detail);
        delete detail;
        if (got.bad()) return std::nullopt;
        return message;
    }

    T_ASC_Network* net_ = nullptr;
    T_ASC_Association* association_ = nullptr;
    bool accepted_ = false;
    int fd_ = -1;
};

/// The P-DATA-TF of a C-ECHO-RQ on context 1: 80 bytes, its command set whole in one PDV.
std::string echoRequestPdu(std::uint16_t messageId) {
    using edge::test::implicitElement;
    using edge::test::littleEndian;
    const std::string fields = implicitElement(0x0000, 0x0002, UID_VerificationSOPClass) +
                               implicitElement(0x0000, 0x0100, littleEndian(0x0030, 2)) +
                               implicitElement(0x0000, 0x0110, littleEndian(messageId, 2)) +
                               implicitElement(0x0000, 0x0800, littleEndian(0x0101, 2));
    const std::string command =
        implicitElement(0x0000, 0x0000, littleEndian(static_cast<std::uint32_t>(fields.size()), 4)) + fields;
    return edge::test::dataPdu(edge::test::pdvItem(1, 0x03, command));
}

// A PDU whose bytes come seconds apart (a lost segment on a lossy link costs a
// retransmission of a second or more) is read to its end, wherever it is cut:
// inside its header, after it, after the PDV's header, one byte short.
TEST_F(SCPTest, ACommandWhoseBytesComeSecondsApartIsAnswered) {
    configure({{"associations", {{"idle_timeout", "30s"}}}});
    startScp();
    SlowPeer peer(port_);
    ASSERT_TRUE(peer.accepted());
    const std::string pdu = echoRequestPdu(1);
    ASSERT_EQ(pdu.size(), 80u);
    ASSERT_TRUE(peer.sendCut(pdu, {1, 6, 12, 79}, 3000ms));
    EXPECT_EQ(peer.echoStatus(20), std::optional<Uint16>(STATUS_Success));
    // The association goes on.
    ASSERT_TRUE(peer.send(echoRequestPdu(2)));
    EXPECT_EQ(peer.echoStatus(20), std::optional<Uint16>(STATUS_Success));
    EXPECT_EQ(countOf("Cutting short a PDU"), 0);
}

// A PDU that stops part-way, wherever it stops, ends its association the idle
// time-out after its last byte; a short one whose bytes keep coming, too slowly
// (a byte a second), ends it once it is slower than 1 KiB/s, just after that.
// Not sooner: the listener's own wake-ups do not end a PDU under way.
TEST_F(SCPTest, APduThatStopsOrTricklesEndsItsAssociationNoSoonerThanTheIdleTimeOut) {
    constexpr auto kBound = 3s;
    configure({{"associations", {{"threads", 8}, {"idle_timeout", "3s"}}}});
    startScp();
    struct Case {
        std::string what;
        std::string before; // sent whole first
        std::string pdu;    // then this, `sent` bytes at once
        std::size_t sent;
        bool trickled;      // and the rest a byte a second
    };
    const std::string store =
        edge::test::dataPdu(edge::test::pdvItem(3, 0x03, edge::test::rawCommand(0x0001, UID_CTImageStorage, 1, "1.2.3.4")));
    const std::string dataSet = edge::test::dataPdu(edge::test::pdvItem(3, 0x02, std::string(200, 'x')));
    const std::vector<Case> cases = {
        {"a command PDU that stops after 1 byte", "", echoRequestPdu(1), 1, false},
        {"a command PDU that stops after its header", "", echoRequestPdu(1), 6, false},
        {"a command PDU that stops after its PDV's header", "", echoRequestPdu(1), 12, false},
        {"a command PDU that stops half-way", "", echoRequestPdu(1), 40, false},
        {"a command PDU that stops 1 byte short", "", echoRequestPdu(1), 79, false},
        {"a command PDU trickled", "", echoRequestPdu(1), 6, true},
        {"a data set PDV trickled", store, dataSet, 13, true},
    };
    struct Outcome {
        bool accepted = false;
        std::chrono::steady_clock::time_point first;
        std::optional<std::chrono::steady_clock::time_point> ended;
    };
    std::vector<Outcome> outcomes(cases.size());
    std::vector<std::thread> peers;
    for (std::size_t i = 0; i < cases.size(); ++i)
        peers.emplace_back([&, i] {
            const Case& c = cases[i];
            SlowPeer peer(port_);
            if (!(outcomes[i].accepted = peer.accepted())) return;
            // A moment after the acceptance: an idle abort would come before the bound.
            std::this_thread::sleep_for(500ms);
            if (!c.before.empty() && !peer.send(c.before)) return;
            outcomes[i].first = std::chrono::steady_clock::now();
            if (!peer.send(std::string_view(c.pdu).substr(0, c.sent))) return;
            const std::string_view rest = c.trickled ? std::string_view(c.pdu).substr(c.sent) : std::string_view();
            outcomes[i].ended = peer.waitEnded(outcomes[i].first + 30s, rest);
        });
    for (std::thread& t : peers) t.join();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(outcomes[i].accepted) << cases[i].what;
        ASSERT_TRUE(outcomes[i].ended) << cases[i].what << ": still open 30 s after its first byte";
        EXPECT_GE(*outcomes[i].ended - outcomes[i].first, kBound) << cases[i].what << ": ended before the bound";
    }
    EXPECT_EQ(countOf("Cutting short a PDU"), static_cast<int>(cases.size()));
    // The listener goes on.
    const auto echo = run("echoscu 127.0.0.1 " + std::to_string(port_));
    EXPECT_EQ(echo.status, 0) << echo.out;
}

// A PDU under way is cut when no byte of it has come for the idle time-out, or
// when it is slower than 1 KiB/s: not whole the idle time-out plus its length at
// 1 KiB/s after its first byte. So data sets flowing at 10 kB/s and at 2 kB/s
// are stored, however much longer than the idle time-out they take; one that
// stops is cut the idle time-out after its last byte, however long its first
// bytes took; and one trickled a byte every 2 s, which never goes without a byte
// for the idle time-out, is cut for its rate. Meanwhile a C-ECHO on another
// association is answered.
TEST_F(SCPTest, APduIsCutWhenItsBytesStopOrComeSlowerThanOneKiBPerSecond) {
    constexpr auto kIdle = 5s;
    constexpr double kSlowest = 1024; // bytes a second
    constexpr auto kLate = 4s;        // how late a cut may come on a loaded machine
    configure({{"associations", {{"threads", 8}, {"idle_timeout", "5s"}}}});
    startScp();
    enum class How { Paced, Stopped, Trickled };
    struct Case {
        std::string what;
        std::size_t pduBytes; // the data set's P-DATA-TF, header included
        How how;
        double perSecond = 0; // Paced
    };
    const std::vector<Case> cases = {
        {"a 120 KB data set PDU at 10 kB/s", 120000, How::Paced, 10000},
        {"a 20 KB data set PDU at 2 kB/s", 20000, How::Paced, 2000},
        {"a 120 KB data set PDU that stops after 20 bytes, 200 ms apart", 120000, How::Stopped},
        {"a 4 KiB data set PDU trickled a byte every 2 s", 4096, How::Trickled},
    };
    // Each a C-STORE-RQ's command set, then its data set in one PDU.
    std::vector<std::pair<std::string, std::string>> sent;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string uid = "1.2.840.99.77." + std::to_string(i + 1);
        const std::string head = quarncom::test::nestedDataSet(
            {.encoding = quarncom::test::Encoding::ImplicitLittle, .sopClass = UID_CTImageStorage, .sopInstance = uid});
        // The PDU's header, its PDV's and the comment's element header: 20 bytes.
        const std::string dataSet =
            head + edge::test::implicitElement(0x0010, 0x4000, std::string(cases[i].pduBytes - 20 - head.size(), 'x'));
        const std::string command = edge::test::rawCommand(0x0001, UID_CTImageStorage, 1, uid);
        sent.emplace_back(edge::test::dataPdu(edge::test::pdvItem(3, 0x03, command)),
                          edge::test::dataPdu(edge::test::pdvItem(3, 0x02, dataSet)));
        ASSERT_EQ(sent.back().second.size(), cases[i].pduBytes) << cases[i].what;
    }
    struct Outcome {
        bool accepted = false;
        // Taken just before its first and its last byte went: the listener
        // reads each of them later.
        std::chrono::steady_clock::time_point first;
        std::chrono::steady_clock::time_point last;
        std::optional<std::chrono::steady_clock::time_point> ended;
        std::optional<Uint16> status;
    };
    std::vector<Outcome> outcomes(cases.size());
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t begun = 0;
    std::vector<std::thread> peers;
    for (std::size_t i = 0; i < cases.size(); ++i)
        peers.emplace_back([&, i] {
            const Case& c = cases[i];
            const std::string& pdu = sent[i].second;
            Outcome& out = outcomes[i];
            bool counted = false;
            const auto begin = [&] {
                if (std::exchange(counted, true)) return;
                {
                    const std::lock_guard lock(mutex);
                    ++begun;
                }
                changed.notify_all();
            };
            const quarn::Scope failed(begin); // never waited on when it fails first
            SlowPeer peer(port_);
            if (!(out.accepted = peer.accepted()) || !peer.send(sent[i].first)) return;
            out.first = std::chrono::steady_clock::now();
            switch (c.how) {
            case How::Paced:
                begin();
                {
                    const bool whole = peer.sendPaced(pdu, c.perSecond);
                    out.last = std::chrono::steady_clock::now(); // here: once it had gone
                    if (whole) out.status = peer.storeStatus(30);
                    out.ended = std::chrono::steady_clock::now();
                }
                break;
            case How::Stopped:
                for (std::size_t at = 0; at < 20; ++at) {
                    if (at > 0) std::this_thread::sleep_for(200ms);
                    out.last = std::chrono::steady_clock::now();
                    if (!peer.send(std::string_view(pdu).substr(at, 1))) return;
                    if (at == 0) begin();
                }
                out.ended = peer.waitEnded(out.last + kIdle + 20s);
                break;
            case How::Trickled:
                if (!peer.send(std::string_view(pdu).substr(0, 6))) return;
                begin();
                out.ended = peer.waitEnded(out.first + 60s, std::string_view(pdu).substr(6), 2000ms);
                break;
            }
        });
    // Once every PDU is under way, a modality verifies the link.
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return begun == cases.size(); });
    }
    const auto echo = run("echoscu 127.0.0.1 " + std::to_string(port_));
    const auto echoed = std::chrono::steady_clock::now();
    for (std::thread& t : peers) t.join();
    EXPECT_EQ(echo.status, 0) << echo.out;

    const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Outcome& out = outcomes[i];
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(out.accepted);
        EXPECT_TRUE(out.ended) << "still open";
        if (!out.accepted || !out.ended) continue;
        EXPECT_LT(echoed, *out.ended) << "the echo was not answered meanwhile";
        switch (c.how) {
        case How::Paced:
            EXPECT_TRUE(out.status) << "not stored: cut " << ms(out.last - out.first) << " ms after its first byte";
            if (!out.status) break;
            EXPECT_TRUE(*out.status == 0x0000 || (*out.status & 0xF000) == 0xB000) << *out.status;
            // Its bytes took longer than the idle time-out.
            EXPECT_GT(out.last - out.first, kIdle);
            break;
        case How::Stopped: {
            const auto after = *out.ended - out.last;
            EXPECT_GE(after, kIdle) << "cut " << ms(after) << " ms after its last byte";
            EXPECT_LT(after, kIdle + kLate) << "cut " << ms(after) << " ms after its last byte";
            break;
        }
        case How::Trickled: {
            const auto bound = kIdle + std::chrono::milliseconds(static_cast<long>(c.pduBytes * 1000 / kSlowest));
            const auto after = *out.ended - out.first;
            EXPECT_GE(after, bound) << "cut " << ms(after) << " ms after its first byte";
            EXPECT_LT(after, bound + kLate) << "cut " << ms(after) << " ms after its first byte";
            break;
        }
        }
    }
    // Each cut names its rule.
    EXPECT_EQ(countOf("Cutting short a PDU: no byte for 5 s"), 1);
    EXPECT_EQ(countOf("Cutting short a PDU slower than 1 KiB/s: not whole 9 s after its first byte"), 1);
    EXPECT_EQ(countOf("Cutting short a PDU"), 2);
}

// A DIMSE message is held to 1 KiB/s too once its first PDU is in: a data set
// trickled as small whole PDUs (2 bytes each, one every 4 s), none of them slow
// and the association never idle, is cut the idle time-out after its first
// byte, under a record that names the rule. A modality behind a line of
// 160 kbit/s that stores a CT in PDUs of 4096 bytes, which takes longer than
// the idle time-out, is answered Success, and a C-ECHO on another association
// is answered meanwhile.
TEST_F(SCPTest, AMessageOfWholePdusSlowerThanOneKiBPerSecondIsCutAndOneOverASlowLineIsStored) {
    constexpr auto kIdle = 5s;
    constexpr auto kLate = 4s; // how late a cut may come on a loaded machine
    configure({{"associations", {{"threads", 8}, {"idle_timeout", "5s"}}}});
    startScp();
    // 200 KB of pixel data: about 10 s at 20 kB/s.
    const fs::path ct = makeLargeImage("line.dcm", "1.2.840.99.78.1", 320);
    edge::test::WireTap line(port_, 20000);
    ASSERT_TRUE(line.ok());

    const std::string uid = "1.2.840.99.78.2";
    const std::string command =
        edge::test::dataPdu(edge::test::pdvItem(3, 0x03, edge::test::rawCommand(0x0001, UID_CTImageStorage, 1, uid)));
    const std::string dataSet = quarncom::test::nestedDataSet({.encoding = quarncom::test::Encoding::ImplicitLittle,
                                                               .sopClass = UID_CTImageStorage,
                                                               .sopInstance = uid}) +
                                std::string(200, 'x');
    std::string trickle; // P-DATA-TFs of 14 bytes, 2 of the data set each, none its last
    for (std::size_t at = 0; at + 2 <= dataSet.size(); at += 2)
        trickle += edge::test::dataPdu(edge::test::pdvItem(3, 0x00, std::string_view(dataSet).substr(at, 2)));
    constexpr std::size_t kPdu = 14;
    ASSERT_EQ(edge::test::dataPdu(edge::test::pdvItem(3, 0x00, "ab")).size(), kPdu);

    std::promise<void> trickling;
    std::chrono::steady_clock::time_point first;
    std::optional<std::chrono::steady_clock::time_point> cut;
    bool accepted = false;
    std::thread slow([&] {
        bool told = false;
        const auto tell = [&] {
            if (!std::exchange(told, true)) trickling.set_value();
        };
        const quarn::Scope failed(tell); // never waited on when it fails first
        SlowPeer peer(port_);
        if (!(accepted = peer.accepted()) || !peer.send(command)) return;
        first = std::chrono::steady_clock::now();
        if (!peer.send(std::string_view(trickle).substr(0, kPdu))) return;
        tell();
        cut = peer.waitEnded(first + kIdle + 20s, std::string_view(trickle).substr(kPdu), 4000ms, kPdu);
    });
    const auto sendStart = std::chrono::steady_clock::now();
    auto stored = std::async(std::launch::async, [&] {
        auto sent = run("storescu -v --max-pdu 4096 --max-send-pdu 4096 127.0.0.1 " + std::to_string(line.port()) +
                        " " + quote(ct.native()));
        return std::pair(std::move(sent), std::chrono::steady_clock::now());
    });
    trickling.get_future().wait();
    const auto echo = run("echoscu 127.0.0.1 " + std::to_string(port_));
    const auto echoed = std::chrono::steady_clock::now();
    slow.join();
    const auto [sent, storedAt] = stored.get();

    const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    EXPECT_EQ(echo.status, 0) << echo.out;
    ASSERT_TRUE(accepted);
    ASSERT_TRUE(cut) << "the trickled data set is still open " << ms(kIdle + 20s) << " ms after its first byte";
    const auto after = *cut - first;
    EXPECT_GE(after, kIdle) << "cut " << ms(after) << " ms after its first byte";
    EXPECT_LT(after, kIdle + kLate) << "cut " << ms(after) << " ms after its first byte";
    EXPECT_LT(echoed, *cut) << "the echo was not answered meanwhile";

    EXPECT_EQ(sent.status, 0) << sent.out;
    EXPECT_THAT(sent.out, HasSubstr("Received Store Response (Success)"));
    EXPECT_GT(storedAt - sendStart, kIdle) << "the line took " << ms(storedAt - sendStart) << " ms";
    EXPECT_LT(echoed, storedAt) << "the echo was not answered meanwhile";

    EXPECT_EQ(countOf("Cutting short a DIMSE message slower than 1 KiB/s: not whole 5"), 1);
    EXPECT_EQ(countOf("Cutting short"), 1);
}

// Waiting on a PDU under way holds up neither the end of its association nor the
// stop: after a command that is not served the abort frees its worker as soon
// as ever, and a stop ends the association at once.
TEST_F(SCPTest, APduUnderWayHoldsUpNeitherAnAbortNorTheStop) {
    configure({{"associations", {{"threads", 1}}}}); // the idle time-out as usual: minutes
    startScp();
    SlowPeer aborted(port_);
    ASSERT_TRUE(aborted.accepted());
    const std::string get =
        edge::test::dataPdu(edge::test::pdvItem(1, 0x03, edge::test::rawCommand(0x0010, UID_VerificationSOPClass, 1)));
    ASSERT_TRUE(aborted.send(get + echoRequestPdu(2).substr(0, 40)));
    EXPECT_TRUE(aborted.waitEnded(std::chrono::steady_clock::now() + 30s));
    ASSERT_TRUE(waitForRecord("DIMSE failure (aborting association"));
    // The one worker is back, though the peer keeps its connection open.
    std::optional<quarncom::test::Ran> echo;
    for (const auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        echo = run("echoscu 127.0.0.1 " + std::to_string(port_));
        if (echo->status == 0) break;
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->status, 0) << echo->out;

    // The worker may still be finishing the echo's association.
    std::unique_ptr<SlowPeer> peer;
    for (const auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        peer = std::make_unique<SlowPeer>(port_);
        if (peer->accepted()) break;
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(peer->accepted());
    ASSERT_TRUE(peer->send(echoRequestPdu(1).substr(0, 40)));
    // Past the loop's one-second wake-up: the listener waits on the PDU.
    std::this_thread::sleep_for(1500ms);
    const auto before = std::chrono::steady_clock::now();
    scp_->deinit();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_TRUE(peer->waitEnded(std::chrono::steady_clock::now() + 10s));
}

} // namespace
