// The watched DICOM folder with a fake cloud service and a scripted processing
// decision: DICOM files uploaded under their SOP Instance UIDs (processed, as
// they are, or unprocessed after failures), rejected (not DICOM, hostile UIDs,
// nested too deep, sequences in the meta header, descending tags), retried and
// refused as repeats; PDF reports with side files or with the patient ID from
// their names, waiting for a recent study; the studies cache.

#include "edgeLib/service/dicom/Dir.h"
#include "edgeLib/service/dicom/attempts.h"
#include "libquarncom/dcmtk/inflated.h"
#include "libquarncom/dcmtk/load.h"
#include "libquarncom/dcmtk/nesting.h"
#include "libquarncom/dicom/Request.h"
#include "libquarncom/dicom/process.h"
#include "libquarncom/test/support/deflate.h"
#include "libquarncom/test/support/manyObjects.h"
#include "libquarncom/test/support/nested.h"
#include "libquarncom/test/support/outOfOrder.h"
#include "libquarncom/test/support/oversized.h"
#include "libquarncom/test/support/tools.h"
#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/file/Stream.h"
#include "quarnLib/io/Fd.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/test/support/childTest.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/TempFolder.h"
#include "quarnLib/test/support/fileContents.h"
#include "quarnLib/test/support/peakMemory.h"
#include "quarnLib/util/Scope.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace dirtest {

using edge::service::dcm::Dir;
using quarn::file::Path;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

/// Waits (bounded, generously) until `done` holds.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

std::string readRest(quarn::file::Stream& stream) {
    std::string bytes;
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, stream.file())) > 0) bytes.append(buffer, n);
    return bytes;
}

/// The cloud service as the folder sees it: what was uploaded, failures on demand.
class FakeCloud {
public:
    struct Upload {
        std::string name;
        quarn::conn::AETitles aeTitles;
        std::string peer;
        std::string bytes;
    };
    struct Document {
        nlohmann::json description;
        std::string bytes;
    };

    edge::service::dcm::CloudLink link() {
        return {[](const quarn::conn::AETitles&) { return quarn::Error(); },
                [this](quarn::file::Stream& stream, quarn::string::StrView name, const quarn::conn::AETitles& titles,
                       quarn::string::StrView peer) -> quarn::Error {
                    std::string bytes = readRest(stream);
                    const std::lock_guard lock(mutex_);
                    ++dicomAttempts_;
                    if (failures_ > 0) {
                        --failures_;
                        return quarn::makeError(quarn::error::Code::ConnectFailed, quarn::string::Str("cloud is down"));
                    }
                    if (refuse_) return quarn::makeError(quarn::error::Code::ConnNo, quarn::string::Str());
                    uploads_.push_back({std::string(name), titles, std::string(peer), std::move(bytes)});
                    return quarn::Error();
                },
                {}};
    }

    edge::service::dcm::DocumentLink documents() {
        return {[this](quarn::file::Stream& stream, const nlohmann::json& description) -> quarn::Error {
                    std::string bytes = readRest(stream);
                    const std::lock_guard lock(mutex_);
                    ++documentAttempts_;
                    if (refuse_) return quarn::makeError(quarn::error::Code::ConnNo, quarn::string::Str());
                    documents_.push_back({description, std::move(bytes)});
                    return quarn::Error();
                },
                [this](std::chrono::system_clock::time_point since)
                    -> quarn::ErrorOr<std::vector<nlohmann::json>> {
                    const std::lock_guard lock(mutex_);
                    studiesSince_.push_back(since);
                    if (studiesFail_)
                        return quarn::makeError(quarn::error::Code::ConnectFailed, quarn::string::Str("cloud is down"));
                    return studies_;
                }};
    }

    void failNext(int count) {
        const std::lock_guard lock(mutex_);
        failures_ = count;
    }
    void refuse(bool refuse) {
        const std::lock_guard lock(mutex_);
        refuse_ = refuse;
    }
    void studies(std::vector<nlohmann::json> studies) {
        const std::lock_guard lock(mutex_);
        studies_ = std::move(studies);
    }
    void studiesFail(bool fail) {
        const std::lock_guard lock(mutex_);
        studiesFail_ = fail;
    }
    std::vector<Upload> uploads() const {
        const std::lock_guard lock(mutex_);
        return uploads_;
    }
    std::vector<Document> documentsSent() const {
        const std::lock_guard lock(mutex_);
        return documents_;
    }
    int dicomAttempts() const {
        const std::lock_guard lock(mutex_);
        return dicomAttempts_;
    }
    int documentAttempts() const {
        const std::lock_guard lock(mutex_);
        return documentAttempts_;
    }
    std::vector<std::chrono::system_clock::time_point> studiesRequests() const {
        const std::lock_guard lock(mutex_);
        return studiesSince_;
    }

private:
    mutable std::mutex mutex_;
    int failures_ = 0;
    bool refuse_ = false;
    bool studiesFail_ = false;
    int dicomAttempts_ = 0;
    int documentAttempts_ = 0;
    std::vector<nlohmann::json> studies_;
    std::vector<Upload> uploads_;
    std::vector<Document> documents_;
    std::vector<std::chrono::system_clock::time_point> studiesSince_;
};

/// A processing decision the test scripts: counts its calls and what each saw.
class FakeProcessing {
public:
    using Script = std::function<bool(const quarncom::processing::Request&, int call)>;

    edge::service::dcm::Processor::ProcessCall call() {
        return [this](const quarncom::processing::Request& request) {
            Script script;
            int n = 0;
            {
                const std::lock_guard lock(mutex_);
                n = ++calls_;
                script = script_;
            }
            return script ? script(request, n) : false;
        };
    }
    void script(Script script) {
        const std::lock_guard lock(mutex_);
        script_ = std::move(script);
    }
    int calls() const {
        const std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    Script script_;
    int calls_ = 0;
};

class DirTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.ok());
        quarn::log::setTopic(quarn::log::Topic::DicomFolder, true);
    }
    void TearDown() override {
        dir_.reset();
        quarn::conf::globalDoc().loadJson(nullptr);
    }

    fs::path root() const { return tmp_ / "watched"; }
    fs::path scratch() const { return tmp_ / "scratch"; }
    fs::path attempts() const { return tmp_ / "state/attempts"; }
    fs::path copies() const { return tmp_ / "copies"; }

    /// Quick settings, `extra` merged into the section, `pdf` into its pdf
    /// subsection; `dicom` is the top-level "dicom" section.
    void configure(const nlohmann::json& extra = {}, const nlohmann::json& pdf = {},
                   const nlohmann::json& dicom = {}) {
        nlohmann::json section = {{"path", root().native()},
                                  {"file_threads", 2},
                                  {"min_file_interval", "100ms"},
                                  {"max_file_interval", "400ms"},
                                  {"failsafe_idle_interval", "1h"},
                                  {"failsafe_kickback_interval", "1h"},
                                  {"pdf", {{"min_file_interval", "100ms"}, {"max_file_interval", "400ms"}}}};
        if (extra.is_object()) section.merge_patch(extra);
        if (pdf.is_object()) section["pdf"].merge_patch(pdf);
        nlohmann::json doc = {{"services", {{"dicom-dir", section}}}};
        if (dicom.is_object()) doc["dicom"] = dicom;
        quarn::conf::globalDoc().loadJson(doc);
    }

    void start() {
        fs::create_directories(scratch());
        dir_ = std::make_unique<Dir>(Dir::Environment{cloud_.link(), cloud_.documents(), Path(scratch()),
                                                      Path(attempts()), processing_.call(), Path(copies()),
                                                      readUID_});
        ASSERT_NO_THROW(dir_->init());
    }

    /// Makes one small CT image per (path, SOP Instance UID) with Python. White
    /// space in a UID is written as it is (pydicom would strip it at the ends).
    static void makeImages(const std::map<fs::path, std::string>& images) {
        std::vector<std::string> args;
        for (const auto& [path, uid] : images) {
            fs::create_directories(path.parent_path());
            args.push_back(path.native());
            args.push_back(uid);
        }
        const auto made = quarncom::test::python(quarncom::test::kPrelude +
                                                     "import warnings\n"
                                                     "warnings.simplefilter('ignore')\n"
                                                     "for path, uid in zip(sys.argv[1::2], sys.argv[2::2]):\n"
                                                     "    marked = ''.join('#' if c.isspace() else c for c in uid)\n"
                                                     "    ds = image(8, rows=16, cols=16)\n"
                                                     "    ds.SOPClassUID = '1.2.840.10008.5.1.4.1.1.2'\n"
                                                     "    ds.Modality = 'CT'\n"
                                                     "    ds.SOPInstanceUID = marked\n"
                                                     "    save(ds, path)\n"
                                                     "    if marked != uid:\n"
                                                     "        data = open(path, 'rb').read()\n"
                                                     "        data = data.replace(marked.encode(), uid.encode())\n"
                                                     "        open(path, 'wb').write(data)\n",
                                                 args);
        ASSERT_EQ(made.status, 0) << made.out;
    }

    /// Writes `text` to a new name in the folder by a rename, as producers should.
    void drop(const fs::path& name, const std::string& text) {
        const fs::path staged = tmp_ / ("staged-" + name.filename().native());
        std::ofstream(staged, std::ios::binary) << text;
        fs::create_directories((root() / name).parent_path());
        fs::rename(staged, root() / name);
    }

    bool logged(const std::string& text) const {
        for (const auto& r : capture_.records())
            if (r.message.find(text) != std::string::npos) return true;
        return false;
    }

    const char* argv_[1] = {"/opt/ferrow/bin/edge-tests"};
    quarn::Quarn::LibApp app_{"Ferrow", 1, argv_};
    quarn::test::TempFolder tmp_;
    quarn::test::ScopedCapture capture_;
    FakeCloud cloud_;
    FakeProcessing processing_;
    /// The folder's UID reader; empty: the real one.
    std::function<quarn::ErrorOr<quarn::string::Str>(int)> readUID_;
    std::unique_ptr<Dir> dir_;
};

TEST(DirNames, ExtensionsAndSplits) {
    using edge::service::dcm::hasExtensionNoCase;
    using edge::service::dcm::splitOnToken;
    const struct {
        const char* name;
        bool pdf;
        bool info;
    } names[] = {{"r.pdf", true, false},     {"REPORT.PDF", true, false}, {"a/b/x.Pdf", true, false},
                 {".pdf", false, false},     {"..pdf", true, false},      {"notes.INFO", false, true},
                 {"r.pdf.info", false, true}, {"pdf", false, false},      {"x.pdf.dcm", false, false},
                 {".info", false, false}};
    for (const auto& n : names) {
        EXPECT_EQ(hasExtensionNoCase(Path(n.name), ".pdf"), n.pdf) << n.name;
        EXPECT_EQ(hasExtensionNoCase(Path(n.name), ".info"), n.info) << n.name;
    }
    using V = std::vector<quarn::string::Str>;
    EXPECT_EQ(splitOnToken("ACME_12345_2024", "_"), (V{"ACME", "12345", "2024"}));
    EXPECT_EQ(splitOnToken("a__b", "_"), (V{"a", "", "b"}));
    EXPECT_EQ(splitOnToken("a_", "_"), (V{"a", ""}));
    EXPECT_EQ(splitOnToken("a--b-c", "--"), (V{"a", "b-c"}));
    EXPECT_EQ(splitOnToken("a---b", "--"), (V{"a", "-b"}));
    EXPECT_EQ(splitOnToken("", "_"), V{});
    EXPECT_EQ(splitOnToken("abc", ""), V{"abc"});
    EXPECT_EQ(splitOnToken("ab", "abc"), V{"ab"});
}

TEST_F(DirTest, DicomFilesAreUploadedOrSetAside) {
    configure();
    makeImages({{tmp_ / "made/ct.dcm", "1.2.826.0.1.3680043.2.1125.1"},
                {tmp_ / "made/pipe.dcm", "1.2.3|4"},
                {tmp_ / "made/dots.dcm", "../../etc/passwd"},
                {tmp_ / "made/long.dcm", std::string(65, '1')},
                {tmp_ / "made/letters.dcm", "1.2.abc"},
                {tmp_ / "made/control.dcm", "1.2.3\x01" "4"}});
    fs::create_directories(root() / "sub");
    fs::rename(tmp_ / "made/ct.dcm", root() / "sub/CT0001.dcm");
    for (const char* hostile : {"pipe.dcm", "dots.dcm", "long.dcm", "letters.dcm", "control.dcm"})
        fs::rename(tmp_ / "made" / hostile, root() / hostile);
    drop("notes.txt", "This is a plain text file.\n");
    drop(".pdf", "a file named only .pdf is no PDF");
    drop("empty.dcm", "");
    drop("notes.INFO", "{\"kept\": true}");
    start();

    ASSERT_TRUE(eventually([&] { return dir_->contextCount() == 0 && !fs::exists(root() / "sub/CT0001.dcm"); }));
    const auto uploads = cloud_.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].name, "1.2.826.0.1.3680043.2.1125.1");
    EXPECT_EQ(uploads[0].aeTitles.calling, "Export");
    EXPECT_EQ(uploads[0].aeTitles.called, "Export");
    EXPECT_EQ(uploads[0].peer, "127.0.0.1");
    EXPECT_EQ(processing_.calls(), 1);
    for (const char* rejected :
         {"pipe.dcm", "dots.dcm", "long.dcm", "letters.dcm", "control.dcm", "notes.txt", ".pdf"}) {
        EXPECT_TRUE(fs::exists(root() / "rejected" / rejected)) << rejected;
        EXPECT_FALSE(fs::exists(root() / rejected)) << rejected;
    }
    EXPECT_TRUE(fs::exists(root() / "ignored/empty.dcm"));
    // A side file is never taken on its own.
    EXPECT_EQ(quarn::test::readFile(root() / "notes.INFO"), "{\"kept\": true}");
    EXPECT_TRUE(logged("Rejecting DICOM as SOPInstanceUID is not valid"));
    EXPECT_TRUE(logged("Rejecting file as SOPInstanceUID could not be retrieved"));
    EXPECT_TRUE(logged("Successfully uploaded SOPInstanceUID 1.2.826.0.1.3680043.2.1125.1 (path=" +
                       (root() / "sub/CT0001.dcm").native() + ", attempt=1, processed=false, total="));
    EXPECT_TRUE(fs::is_empty(scratch()));
    EXPECT_TRUE(fs::is_empty(attempts()));
}

// A failure of the system while a file is copied or its UID read (out of
// descriptors or memory, a failed read) fails only that attempt: the file is
// retried and goes out. Only bytes that hold no UID reject a file.
TEST_F(DirTest, SystemFailuresWhileAFileIsReadAreRetriedNotRejected) {
    configure();
    const struct {
        const char* name;
        const char* uid;
        quarn::Error failure;
    } cases[] = {
        {"descriptors.dcm", "1.2.3.501", quarn::Error(quarn::error::systemCode(EMFILE), "Failed to share the open file")},
        {"files.dcm", "1.2.3.502", quarn::Error(quarn::error::systemCode(ENFILE), "Failed to share the open file")},
        {"memory.dcm", "1.2.3.503", quarn::makeError(quarn::error::Code::StdBadAlloc, "std::bad_alloc")},
        {"read.dcm", "1.2.3.504", quarn::Error(quarn::error::systemCode(EIO), "Failed to read the file")},
    };
    std::map<fs::path, std::string> images{{tmp_ / "made/copy.dcm", "1.2.3.500"}};
    for (const auto& c : cases) images[tmp_ / "made" / c.name] = c.uid;
    makeImages(images);
    std::mutex mutex;
    std::map<std::string, int> reads;
    readUID_ = [&](int descriptor) -> quarn::ErrorOr<quarn::string::Str> {
        auto uid = quarncom::getSOPInstanceUID(descriptor);
        if (!uid.hasValue()) return uid;
        const std::lock_guard held(mutex);
        for (const auto& c : cases)
            if (*uid == c.uid && reads[c.uid]++ == 0) return c.failure;
        return uid;
    };
    start();
    // The copies cannot be made while a file takes their folder's place.
    fs::remove_all(copies());
    std::ofstream(copies()) << "in the way";
    fs::rename(tmp_ / "made/copy.dcm", root() / "copy.dcm");
    ASSERT_TRUE(eventually([&] { return logged("Failed to handle " + (root() / "copy.dcm").native()); }));
    fs::remove(copies());
    for (const auto& c : cases) fs::rename(tmp_ / "made" / c.name, root() / c.name);
    drop("noise.dcm", std::string(4000, '\x7f'));
    ASSERT_TRUE(eventually([&] { return cloud_.uploads().size() == 5 && dir_->contextCount() == 0; }));
    std::vector<std::string> names;
    for (const auto& upload : cloud_.uploads()) names.push_back(upload.name);
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("1.2.3.500", "1.2.3.501", "1.2.3.502", "1.2.3.503",
                                                        "1.2.3.504"));
    for (const auto& c : cases) {
        EXPECT_EQ(reads[c.uid], 2) << c.name;
        EXPECT_TRUE(logged("Successfully uploaded SOPInstanceUID " + std::string(c.uid) + " (path=" +
                           (root() / c.name).native() + ", attempt=2,"))
            << c.name;
    }
    // Only the file whose bytes hold no UID is rejected.
    std::vector<std::string> rejected;
    for (const auto& entry : fs::directory_iterator(root() / "rejected")) rejected.push_back(entry.path().filename());
    EXPECT_THAT(rejected, ElementsAre("noise.dcm"));
}

// The toolkit drops white space anywhere in a UID as it reads one: a UID with a
// line break, a TAB or a blank in it would travel as its neighbour's, which the
// cloud takes for a replacement (or refuses as a repeat, deleting the real one).
TEST_F(DirTest, UIDsWithWhiteSpaceAreRejectedNotTakenForAnother) {
    configure();
    const std::map<std::string, std::string> hostile = {{"crlf.dcm", "1.2.840.99.3\r\n4"},
                                                        {"tab.dcm", "1.2.840.99.3\t4"},
                                                        {"inner.dcm", "1.2.840.99.3 4"},
                                                        {"leading.dcm", " 1.2.840.99.34"}};
    std::map<fs::path, std::string> images = {{root() / "real.dcm", "1.2.840.99.34"}};
    for (const auto& [name, uid] : hostile) images[root() / name] = uid;
    makeImages(images);
    const std::string real = quarn::test::readFile(root() / "real.dcm");
    start();
    ASSERT_TRUE(eventually([&] { return dir_->contextCount() == 0; }));
    const auto uploads = cloud_.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].name, "1.2.840.99.34");
    EXPECT_EQ(uploads[0].bytes, real);
    for (const auto& [name, uid] : hostile) {
        EXPECT_TRUE(fs::exists(root() / "rejected" / name)) << name;
        EXPECT_FALSE(fs::exists(root() / name)) << name;
    }
    EXPECT_TRUE(logged("Rejecting DICOM as SOPInstanceUID is not valid"));
}

// Sequences nested thousands deep overflowed the toolkit's reader a few seconds
// after the file was dropped in, and again after every restart. Such files go to
// "rejected"; one nested exactly to the bound is uploaded as it stands.
TEST_F(DirTest, FilesNestedTooDeepAreRejectedAndOneAtTheBoundIsUploaded) {
    configure();
    fs::create_directories(root());
    std::vector<std::string> deep;
    using quarncom::test::Encoding;
    for (const std::size_t levels : {8000u, 40000u}) {
        for (const auto encoding : {Encoding::ImplicitLittle, Encoding::ExplicitLittle}) {
            const std::string name = "deep-" + std::to_string(levels) + "-" + std::to_string(int(encoding)) + ".dcm";
            const std::string uid = "1.2.840.99.8." + std::to_string(levels);
            const quarncom::test::Nesting nesting{.levels = levels, .encoding = encoding, .sopInstance = uid};
            quarn::test::writeFile(root() / name, quarncom::test::nestedFile(nesting));
            deep.push_back(name);
        }
    }
    const std::string bound = quarncom::test::nestedFile(
        {.levels = quarncom::maxSequenceNesting, .sopInstance = "1.2.840.99.8.128"});
    quarn::test::writeFile(root() / "bound.dcm", bound);
    start();
    ASSERT_TRUE(eventually([&] { return dir_->contextCount() == 0; }));
    const auto uploads = cloud_.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].name, "1.2.840.99.8.128");
    EXPECT_EQ(uploads[0].bytes, bound);
    for (const auto& name : deep) {
        EXPECT_TRUE(fs::exists(root() / "rejected" / name)) << name;
        EXPECT_FALSE(fs::exists(root() / name)) << name;
    }
    EXPECT_TRUE(logged("Rejecting file as SOPInstanceUID could not be retrieved"));
}

// The toolkit's sorted insert walks back past every element of a higher tag
// before it places one: descending tags made the reading of a file grow with the
// square of their number. Such a file goes to "rejected"; files out of order as
// real ones are (one element first, a vendor's block after the pixel data or
// appended after a CT's other vendor groups), which cost the insert a step an
// element, are uploaded as they stand.
TEST_F(DirTest, FilesOutOfOrderAreUploadedUnlessTheToolkitsInsertWouldWalkPastItsBudget) {
    configure();
    fs::create_directories(root());
    using quarncom::test::Encoding;
    const auto names = [](const std::string& uid) {
        return quarncom::test::Nesting{.encoding = Encoding::ImplicitLittle, .sopInstance = uid};
    };
    const std::string first = "1.2.840.99.15.1", afterPixels = "1.2.840.99.15.2", descending = "1.2.840.99.15.3",
                      appended = "1.2.840.99.15.4", thousands = "1.2.840.99.15.5";
    const auto file = [&](const std::string& uid, const std::string& dataSet) {
        return quarncom::test::metaHeader(names(uid), quarncom::test::syntaxOf(Encoding::ImplicitLittle)) + dataSet;
    };
    const struct {
        const char* name;
        std::string uid;
        std::string bytes;
        bool rejected;
    } cases[] = {
        {"first.dcm", first, file(first, quarncom::test::highElementFirst(names(first), 300)), false},
        {"after-pixels.dcm", afterPixels,
         file(afterPixels, quarncom::test::blockAfterPixelData(names(afterPixels), 300)), false},
        {"descending.dcm", descending, file(descending, quarncom::test::descendingElements(names(descending), 10000)),
         true},
        // A CT's 443 elements, then a vendor's block of 250 appended; 2000 lower
        // after 2000 higher.
        {"appended.dcm", appended, file(appended, quarncom::test::blockAppended(names(appended), 441, 250)), false},
        {"thousands.dcm", thousands, file(thousands, quarncom::test::blockAppended(names(thousands), 2000, 2000)),
         false},
    };
    for (const auto& c : cases) quarn::test::writeFile(root() / c.name, c.bytes);
    start();
    ASSERT_TRUE(eventually([&] {
        for (const auto& c : cases)
            if (fs::exists(root() / c.name)) return false;
        return dir_->contextCount() == 0;
    }));
    std::map<std::string, std::string> uploaded;
    for (const auto& upload : cloud_.uploads()) uploaded[upload.name] = upload.bytes;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::exists(root() / "rejected" / c.name), c.rejected);
        EXPECT_EQ(uploaded.contains(c.uid), !c.rejected);
        if (!c.rejected && uploaded.contains(c.uid)) EXPECT_TRUE(uploaded[c.uid] == c.bytes);
    }
    EXPECT_EQ(uploaded.size(), 4u);
    EXPECT_TRUE(logged("Rejecting file as SOPInstanceUID could not be retrieved"));
}

// The toolkit holds every value of a deflated data set in memory, and its cache
// of private creators makes a value of the length each declares: a deflated file
// of 1 MB that inflated to 1 GiB, or one of 1 kB whose creator declared 2 GB,
// made the folder's loads hold gigabytes, and went out. Both go to "rejected"
// before the toolkit reads them, and the peak memory stays near where it was; a
// deflated file of ordinary size is uploaded as it stands.
//
// The peak counts from where the folder is at work: its one handler thread has
// handled the ordinary file. The mapped size grows by what each new thread maps
// for itself (its stack, and the allocator's arena of 64 MB that it reserves at
// its first allocation), which is no memory the loads would hold.
TEST_F(DirTest, FilesTheToolkitWouldHoldGigabytesOfAreRejectedAndAnOrdinaryDeflatedOneIsUploaded) {
    configure({{"file_threads", 1}}, {}, {{"processing_mode", "retain_original"}});
    // The processing decision itself, which loads every file.
    processing_.script([](const quarncom::processing::Request& request, int) { return quarncom::process(request); });
    fs::create_directories(root());
    const auto names = [](const std::string& uid) { return quarncom::test::Nesting{.sopInstance = uid}; };
    const auto inflating = names("1.2.840.99.14.1"), creator = names("1.2.840.99.14.2"),
               ordinary = names("1.2.840.99.14.3");
    const std::string plain = quarncom::test::metaHeader(ordinary, quarncom::test::kDeflated) +
                              quarncom::test::inflatingDataSet(ordinary, 1u << 20);
    quarn::test::writeFile(root() / "ordinary.dcm", plain);
    start();
    ASSERT_TRUE(eventually([&] { return cloud_.uploads().size() == 1 && dir_->contextCount() == 0; }));
    const auto uploads = cloud_.uploads();
    EXPECT_EQ(uploads[0].name, ordinary.sopInstance);
    EXPECT_EQ(uploads[0].bytes, plain);

    const quarn::test::PeakResident peak;
    ASSERT_TRUE(peak.ok());
    drop("inflating.dcm", quarncom::test::metaHeader(inflating, quarncom::test::kDeflated) +
                              quarncom::test::inflatingDataSet(inflating, std::uint64_t{1} << 30));
    // A UT in explicit VR.
    drop("creator.dcm", quarncom::test::metaHeader(creator, quarncom::test::syntaxOf(creator.encoding)) +
                            quarncom::test::longCreatorDataSet(creator, 0x7FFFFFFE, 800));
    ASSERT_TRUE(eventually([&] {
        return fs::exists(root() / "rejected" / "inflating.dcm") && fs::exists(root() / "rejected" / "creator.dcm") &&
               dir_->contextCount() == 0;
    }));
    EXPECT_LT(peak.growth(), std::uint64_t{200} << 20);
    EXPECT_LT(peak.mappedGrowth(), std::uint64_t{200} << 20);
    EXPECT_EQ(cloud_.uploads().size(), 1u);
    for (const char* name : {"inflating.dcm", "creator.dcm"}) EXPECT_FALSE(fs::exists(root() / name)) << name;
    EXPECT_TRUE(logged("Rejecting file as SOPInstanceUID could not be retrieved"));
}

// Data of odd groups in the old form without creators (ACR-NEMA) holds values of
// any length at (gggg,0010-00FF), which the toolkit reads as creators: an Implicit
// VR file whose (0009,0020) held 1 KiB was rejected as one holding a creator too
// long. It is uploaded as it stands; a file of 1.2 kB whose creator declares 2 GB
// is still rejected, with the resident memory near where it was. So is one whose
// creator of 5 MB is named by 250 elements, each of which the toolkit gives a
// copy of it (1.25 GB); 40 creators of 64 bytes named by 10,000 elements are
// uploaded.
TEST_F(DirTest, OldStyleOddGroupValuesOfAnyLengthAreUploadedAndCreatorsPastTheEndRejected) {
    configure({}, {}, {{"processing_mode", "retain_original"}});
    // The processing decision itself, which loads every file.
    processing_.script([](const quarncom::processing::Request& request, int) { return quarncom::process(request); });
    const quarncom::test::Nesting old{.encoding = quarncom::test::Encoding::ImplicitLittle,
                                      .sopInstance = "1.2.840.99.15.1"};
    const quarncom::test::Nesting cut{.encoding = quarncom::test::Encoding::ImplicitLittle,
                                      .sopInstance = "1.2.840.99.15.2"};
    const quarncom::test::Nesting copied{.encoding = quarncom::test::Encoding::ImplicitLittle,
                                         .sopInstance = "1.2.840.99.15.3"};
    const quarncom::test::Nesting blocks{.encoding = quarncom::test::Encoding::ImplicitLittle,
                                         .sopInstance = "1.2.840.99.15.4"};
    std::string value;
    for (int i = 0; i < 1024; ++i) value += static_cast<char>(i * 7);
    const std::string implicit = quarncom::test::syntaxOf(old.encoding);
    const std::string oldFile = quarncom::test::metaHeader(old, implicit) +
                                quarncom::test::internal::element(0x0008, 0x0016, "UI", old.sopClass, true, false) +
                                quarncom::test::internal::element(0x0008, 0x0018, "UI", old.sopInstance, true, false) +
                                quarncom::test::internal::element(0x0009, 0x0020, "LO", value, true, false);
    fs::create_directories(root());
    start();
    // From here, with the folder's threads started.
    const quarn::test::PeakResident peak;
    ASSERT_TRUE(peak.ok());
    drop("old.dcm", oldFile);
    drop("cut.dcm", quarncom::test::metaHeader(cut, implicit) + quarncom::test::longCreatorDataSet(cut, 0x7FFFFFFE, 800));
    drop("copied.dcm", quarncom::test::metaHeader(copied, implicit) +
                           quarncom::test::creatorBlocksDataSet(copied, 1, 5'000'000, 250));
    const std::string blocksFile =
        quarncom::test::metaHeader(blocks, implicit) + quarncom::test::creatorBlocksDataSet(blocks, 40, 64, 250);
    drop("blocks.dcm", blocksFile);
    ASSERT_TRUE(eventually([&] {
        return cloud_.uploads().size() + fs::exists(root() / "rejected" / "old.dcm") +
                       fs::exists(root() / "rejected" / "blocks.dcm") ==
                   2 &&
               fs::exists(root() / "rejected" / "cut.dcm") && fs::exists(root() / "rejected" / "copied.dcm") &&
               dir_->contextCount() == 0;
    }));
    EXPECT_LT(peak.growth(), std::uint64_t{200} << 20);
    EXPECT_FALSE(fs::exists(root() / "rejected" / "old.dcm"));
    EXPECT_FALSE(fs::exists(root() / "rejected" / "blocks.dcm"));
    std::map<std::string, std::string> uploaded;
    for (const auto& upload : cloud_.uploads()) uploaded[upload.name] = upload.bytes;
    ASSERT_EQ(uploaded.size(), 2u);
    EXPECT_TRUE(uploaded[old.sopInstance] == oldFile) << "the upload is not the file as it stands";
    EXPECT_TRUE(uploaded[blocks.sopInstance] == blocksFile) << "the upload is not the file as it stands";
    EXPECT_FALSE(fs::exists(root() / "cut.dcm"));
    EXPECT_FALSE(fs::exists(root() / "copied.dcm"));
}

// The toolkit makes an object of every element, item and fragment: a budget of
// them per byte rejected a structured report of 30,000 content items (in
// Explicit VR and deflated) and a sequence of 1,000 items of 1,000 elements,
// which the toolkit reads well within what the objects hold. They are uploaded
// as they stand; 5,000 items of 1,000 elements, 5 million objects, go to
// "rejected" before the toolkit reads them, with the resident memory near
// where it was.
TEST_F(DirTest, FilesOfManyObjectsAreUploadedAndOnesBeyondTheirCountRejected) {
#if defined(__SANITIZE_THREAD__)
    // The threads are those of every other store; the loads of millions of
    // the toolkit's objects alone take minutes under this sanitizer.
    GTEST_SKIP() << "the loads of millions of objects are left to the plain and the address sanitizer's runs";
#endif
    configure({}, {}, {{"processing_mode", "retain_original"}});
    // The processing decision itself, which loads every file.
    processing_.script([](const quarncom::processing::Request& request, int) { return quarncom::process(request); });
    using quarncom::test::Encoding;
    const quarncom::test::Nesting report{.sopClass = UID_ComprehensiveSRStorage, .sopInstance = "1.2.840.99.20.1"};
    const quarncom::test::Nesting deflated{.sopClass = UID_ComprehensiveSRStorage, .sopInstance = "1.2.840.99.20.2"};
    const quarncom::test::Nesting items{.encoding = Encoding::ImplicitLittle, .sopInstance = "1.2.840.99.20.3"};
    const quarncom::test::Nesting beyond{.encoding = Encoding::ImplicitLittle, .sopInstance = "1.2.840.99.20.4"};
    const std::map<std::string, std::string> files = {
        {report.sopInstance, quarncom::test::metaHeader(report, quarncom::test::syntaxOf(Encoding::ExplicitLittle)) +
                                 quarncom::test::structuredReport(report, 30'000)},
        {deflated.sopInstance, quarncom::test::metaHeader(deflated, quarncom::test::kDeflated) +
                                   quarncom::test::deflatedDataSet(quarncom::test::structuredReport(deflated, 30'000))},
        {items.sopInstance, quarncom::test::metaHeader(items, quarncom::test::syntaxOf(items.encoding)) +
                                quarncom::test::itemsOfEmptyElements(items, 1000, 1000)},
    };
    const std::string beyondFile = quarncom::test::metaHeader(beyond, quarncom::test::syntaxOf(beyond.encoding)) +
                                   quarncom::test::itemsOfEmptyElements(beyond, 5000, 1000);
    fs::create_directories(root());
    start();
    // From here, with the folder's threads started.
    const quarn::test::PeakResident peak;
    ASSERT_TRUE(peak.ok());
    drop("beyond.dcm", beyondFile);
    ASSERT_TRUE(eventually([&] { return fs::exists(root() / "rejected" / "beyond.dcm") && dir_->contextCount() == 0; }));
    EXPECT_LT(peak.growth(), std::uint64_t{200} << 20);
    for (const auto& [uid, bytes] : files) drop(uid + ".dcm", bytes);
    ASSERT_TRUE(eventually([&] {
        for (const auto& file : files)
            if (fs::exists(root() / (file.first + ".dcm"))) return false;
        return dir_->contextCount() == 0;
    }));
    std::map<std::string, std::string> uploaded;
    for (const auto& upload : cloud_.uploads()) uploaded[upload.name] = upload.bytes;
    EXPECT_EQ(uploaded.size(), files.size());
    for (const auto& [uid, bytes] : files) {
        SCOPED_TRACE(uid);
        EXPECT_FALSE(fs::exists(root() / "rejected" / (uid + ".dcm")));
        ASSERT_TRUE(uploaded.contains(uid));
        EXPECT_TRUE(uploaded[uid] == bytes) << "the upload is not the file as it stands";
    }
    EXPECT_TRUE(logged("Rejecting file as SOPInstanceUID could not be retrieved"));
}

// The folder's four threads each loaded a deflated file inflating to 200 MiB
// at the same moment, each load holding twice that: up to 1.6 GB. The loads take
// their inflated sizes from the process's budget, and those that do not fit wait
// their turn: every file is uploaded as it stands, none is rejected, and the
// peak stays within the budget.
TEST_F(DirTest, DeflatedFilesBeyondTheInflatedBudgetWaitTheirTurnAndAreAllUploaded) {
    configure({{"file_threads", 4}}, {}, {{"processing_mode", "retain_original"}});
    // The processing decision itself, which loads every file.
    processing_.script([](const quarncom::processing::Request& request, int) { return quarncom::process(request); });
    fs::create_directories(root());
    const std::uint64_t inflated = std::uint64_t{200} << 20;
    std::map<std::string, std::string> files; // SOP Instance UID -> bytes
    for (int i = 1; i <= 4; ++i) {
        const quarncom::test::Nesting n{.sopInstance = "1.2.840.99.18." + std::to_string(i)};
        const std::string bytes = quarncom::test::metaHeader(n, quarncom::test::kDeflated) +
                                  quarncom::test::inflatingDataSet(n, inflated);
        quarn::test::writeFile(root() / ("large-" + std::to_string(i) + ".dcm"), bytes);
        files.emplace(n.sopInstance, bytes);
    }
    const quarn::test::PeakHeld peak;
    ASSERT_TRUE(peak.ok());
    start();
    ASSERT_TRUE(eventually([&] { return dir_->contextCount() == 0; }));
    EXPECT_LT(peak.growth(), quarncom::maxInflatedBytesHeld + (std::uint64_t{128} << 20));
    std::map<std::string, std::string> uploaded;
    for (const auto& upload : cloud_.uploads()) uploaded.emplace(upload.name, upload.bytes);
    EXPECT_EQ(uploaded.size(), files.size());
    for (const auto& [uid, bytes] : files) {
        ASSERT_TRUE(uploaded.contains(uid)) << uid;
        EXPECT_EQ(uploaded[uid], bytes) << uid;
    }
    EXPECT_TRUE(!fs::exists(root() / "rejected") || fs::is_empty(root() / "rejected"));
}

constexpr const char* kMetaSequenceVariable = "FERROW_TEST_META_SEQUENCES";

// The child of the next test: the folder in optimize mode with the real
// processing decision. Saving a file whose meta header holds a sequence spun in
// the toolkit, twice as long for every level (seconds at 22 levels, for ever at
// 40), and four such files held every thread of the folder. Such files go to
// "rejected" before anything processes them; an ordinary file still goes out.
TEST_F(DirTest, DISABLED_MetaHeaderSequencesInOptimizeMode) {
    if (std::getenv(kMetaSequenceVariable) == nullptr) GTEST_SKIP() << "runs only as the child of the meta header test";
    configure({}, {}, {{"processing_mode", "optimize"}});
    const struct {
        const char* name;
        std::size_t levels;
        bool undefinedLengths;
    } forms[] = {{"meta-1.dcm", 1, true},
                 {"meta-22.dcm", 22, true},
                 {"meta-128.dcm", 128, true},
                 {"meta-40-defined.dcm", 40, false}};
    const auto uidOf = [](std::size_t levels) { return "1.2.840.99.11." + std::to_string(levels); };
    // Plain 16x16 secondary captures without meta headers; those are written here.
    std::vector<std::string> args;
    for (const auto& form : forms) args.insert(args.end(), {(tmp_ / form.name).native(), uidOf(form.levels)});
    const auto made = quarncom::test::python(quarncom::test::kPrelude +
                                                 "for path, uid in zip(sys.argv[1::2], sys.argv[2::2]):\n"
                                                 "    ds = image(8, rows=16, cols=16)\n"
                                                 "    ds.SOPInstanceUID = uid\n"
                                                 "    save(ds, path, meta=False)\n",
                                             args);
    ASSERT_EQ(made.status, 0) << made.out;
    fs::create_directories(root());
    const std::string explicitLittle = quarncom::test::syntaxOf(quarncom::test::Encoding::ExplicitLittle);
    for (const auto& form : forms) {
        const quarncom::test::Nesting meta{.levels = form.levels,
                                           .undefinedLengths = form.undefinedLengths,
                                           .group = 0x0002,
                                           .element = 0x0111,
                                           .sopInstance = uidOf(form.levels),
                                           .innermostGroup = 0x0002,
                                           .innermostElement = 0x0112};
        quarn::test::writeFile(root() / form.name,
                               quarncom::test::metaHeader(meta, explicitLittle, quarncom::test::nestedLevels(meta)) +
                                   quarn::test::readFile(tmp_ / form.name));
    }
    processing_.script([](const quarncom::processing::Request& request, int) { return quarncom::process(request); });
    start();
    makeImages({{tmp_ / "made/ordinary.dcm", "1.2.840.99.11.99"}});
    fs::rename(tmp_ / "made/ordinary.dcm", root() / "ordinary.dcm");

    const auto settled = [&] {
        for (const auto& form : forms)
            if (!fs::exists(root() / "rejected" / form.name)) return false;
        return cloud_.uploads().size() == 1 && dir_->contextCount() == 0;
    };
    if (!eventually(settled)) {
        // A thread that spins in the toolkit cannot be joined: report and end here.
        std::string state;
        for (const auto& form : forms) {
            const bool rejected = fs::exists(root() / "rejected" / form.name);
            state += std::string(form.name) + (rejected ? " rejected; " : " not rejected; ");
        }
        ADD_FAILURE() << state << cloud_.uploads().size() << " uploaded, " << processing_.calls()
                      << " processing calls, " << dir_->contextCount() << " files in hand";
        std::fflush(stdout);
        std::_Exit(1);
    }
    const auto uploads = cloud_.uploads();
    EXPECT_EQ(uploads[0].name, "1.2.840.99.11.99");
    // Only the ordinary file was processed.
    EXPECT_EQ(processing_.calls(), 1);
    for (const auto& form : forms) EXPECT_FALSE(fs::exists(root() / form.name)) << form.name;
    EXPECT_TRUE(logged("Rejecting file as SOPInstanceUID could not be retrieved"));
}

TEST_F(DirTest, FilesWhoseMetaHeaderHoldsASequenceAreRejectedAndOthersStillGoOut) {
    // The child waits for its files as long as every test here does; a child
    // still running well after that is stuck and killed.
    const int status = quarn::test::runChildTest("DirTest.DISABLED_MetaHeaderSequencesInOptimizeMode",
                                                 kMetaSequenceVariable, "1", 100s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "child killed by signal " + std::to_string(WTERMSIG(status))
            : WIFEXITED(status) ? "child exited with " + std::to_string(WEXITSTATUS(status))
                                : "child wait status " + std::to_string(status));
}

// A writer that still holds a dropped file can rewrite it in place (same inode)
// after the folder took it in: here at the first read of it, with sequences
// nested far deeper than the toolkit may read. Checked bytes and loaded bytes
// must be the same: the instance goes out as it was when taken, and the deep
// bytes are refused once the writer is done and the file is taken again.
TEST_F(DirTest, AFileRewrittenInPlaceAfterItWasTakenGoesOutAsItWasTaken) {
    configure();
    const std::string uid = "1.2.840.99.9.1";
    const std::string harmless = quarncom::test::nestedFile({.levels = 2, .sopInstance = uid});
    const std::string deep = quarncom::test::nestedFile({.levels = 30000, .sopInstance = uid});
    drop("rewritten.dcm", harmless);
    const fs::path file = root() / "rewritten.dcm";
    const quarn::io::Fd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_TRUE(watch.valid());
    ASSERT_GE(::inotify_add_watch(watch.get(), file.c_str(), IN_ACCESS), 0);

    std::mutex mutex;
    std::condition_variable changed;
    bool rewritten = false;
    quarn::io::Fd writer; // held open until the test lets go
    std::string loaded;   // what the processing found at its input
    processing_.script([&](const quarncom::processing::Request& request, int) {
        {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, 60s, [&] { return rewritten; });
            loaded = quarn::test::readFile(request.inputPath.fsPath());
        }
        // The toolkit loads the input, and the instance goes out as it is.
        quarncom::processing::Request kept = request;
        kept.mode = quarncom::ProcessingMode::retain_original;
        return quarncom::process(kept);
    });
    std::jthread rewriter([&] {
        pollfd ready{watch.get(), POLLIN, 0};
        if (::poll(&ready, 1, 60'000) != 1) return;
        quarn::io::Fd out(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
        if (!out.valid() || ::pwrite(out.get(), deep.data(), deep.size(), 0) != static_cast<ssize_t>(deep.size()))
            return;
        const std::lock_guard lock(mutex);
        writer = std::move(out);
        rewritten = true;
        changed.notify_all();
    });
    const quarn::Scope stop([&] { dir_.reset(); });
    start();

    ASSERT_TRUE(eventually([&] { return !cloud_.uploads().empty() || fs::exists(root() / "rejected/rewritten.dcm"); }));
    rewriter.join();
    {
        const std::lock_guard lock(mutex);
        ASSERT_TRUE(rewritten);
        EXPECT_EQ(loaded.size(), harmless.size());
        EXPECT_TRUE(loaded == harmless);
    }
    auto uploads = cloud_.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].name, uid);
    EXPECT_EQ(uploads[0].bytes.size(), harmless.size());
    EXPECT_TRUE(uploads[0].bytes == harmless);
    // Changed since it was found complete, the file stays while its writer holds it.
    ASSERT_TRUE(eventually([&] { return logged("File changed while in flight, keeping " + file.native()); }));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(fs::is_empty(copies()));

    {
        const std::lock_guard lock(mutex);
        writer.close();
    }
    ASSERT_TRUE(eventually([&] { return fs::exists(root() / "rejected/rewritten.dcm") && dir_->contextCount() == 0; }));
    EXPECT_TRUE(quarn::test::readFile(root() / "rejected/rewritten.dcm") == deep);
    EXPECT_TRUE(logged("Rejecting file as SOPInstanceUID could not be retrieved"));
    EXPECT_EQ(cloud_.uploads().size(), 1u);
    EXPECT_EQ(processing_.calls(), 1);
    EXPECT_TRUE(fs::is_empty(copies()));
}

// Each attempt works from a private copy that goes when the attempt ends,
// whatever its outcome (uploaded, rejected, failed and retried); what a killed
// run left among the copies goes at the start.
TEST_F(DirTest, EachAttemptReadsAPrivateCopyThatGoesWithTheAttempt) {
    configure({{"max_dicom_processing_attempts", 3}});
    fs::create_directories(copies() / "left-over-folder");
    quarn::test::writeFile(copies() / "left-over.dcm", "a copy a killed run left behind");
    quarn::test::writeFile(copies() / "left-over-folder/part", "processed half");
    fs::permissions(copies(), fs::perms::all);
    makeImages({{tmp_ / "made/up.dcm", "1.2.3.31"}, {tmp_ / "made/retried.dcm", "1.2.3.32"}});
    std::map<std::string, std::string> original; // by the stem of the processing's output
    for (const char* name : {"up", "retried"})
        original[std::string(name) + ".processed.dcm"] =
            quarn::test::readFile(tmp_ / "made" / (std::string(name) + ".dcm"));

    std::mutex seenMutex;
    std::vector<std::string> seen;
    int retriedCalls = 0;
    processing_.script([&](const quarncom::processing::Request& request, int) {
        const fs::path input = request.inputPath.fsPath();
        struct stat info {};
        const bool present = ::lstat(input.c_str(), &info) == 0;
        const std::string output = request.outputPath.fsPath().filename().native();
        {
            const std::lock_guard lock(seenMutex);
            seen.push_back(output + (input.parent_path() == copies() ? " in copies" : " elsewhere") +
                           (present && S_ISREG(info.st_mode) && (info.st_mode & 07777) == 0600 ? " private" : " open") +
                           (quarn::test::readFile(input) == original[output] ? " same" : " other"));
            if (output == "retried.processed.dcm" && ++retriedCalls == 1) throw std::runtime_error("converter crashed");
        }
        return false;
    });
    cloud_.failNext(1);
    start();
    EXPECT_TRUE(fs::is_empty(copies()));
    EXPECT_EQ(fs::status(copies()).permissions(), fs::perms::owner_all);

    fs::rename(tmp_ / "made/up.dcm", root() / "up.dcm");
    fs::rename(tmp_ / "made/retried.dcm", root() / "retried.dcm");
    drop("notes.txt", "not DICOM");
    quarn::test::writeFile(tmp_ / "deep.dcm", quarncom::test::nestedFile({.levels = 8000}));
    fs::rename(tmp_ / "deep.dcm", root() / "deep.dcm");
    ASSERT_TRUE(eventually([&] { return cloud_.uploads().size() == 2 && dir_->contextCount() == 0; }));
    EXPECT_TRUE(fs::exists(root() / "rejected/notes.txt"));
    EXPECT_TRUE(fs::exists(root() / "rejected/deep.dcm"));
    std::map<std::string, std::string> uploaded;
    for (const auto& u : cloud_.uploads()) uploaded[u.name] = u.bytes;
    EXPECT_TRUE(uploaded["1.2.3.31"] == original["up.processed.dcm"]);
    EXPECT_TRUE(uploaded["1.2.3.32"] == original["retried.processed.dcm"]);
    // Two files, one failed processing and one failed upload: four attempts.
    EXPECT_EQ(cloud_.dicomAttempts(), 3);
    {
        const std::lock_guard lock(seenMutex);
        EXPECT_EQ(seen.size(), 4u);
        for (const std::string& s : seen) EXPECT_THAT(s, ::testing::EndsWith(" in copies private same"));
    }
    EXPECT_TRUE(logged("Failed to handle " + (root() / "retried.dcm").native()));
    EXPECT_TRUE(fs::is_empty(copies()));
    EXPECT_TRUE(fs::is_empty(scratch()));
}

// A file renamed over the name of one that waits for its next attempt (the cloud
// down) is never read in its place, neither for the UID nor by the processing:
// each instance arrives under its own UID with its own bytes.
TEST_F(DirTest, AFileRenamedOverTheNameIsNeverReadInItsPlace) {
    configure();
    makeImages({{tmp_ / "made/a.dcm", "1.2.3.21"},
                {tmp_ / "made/b.dcm", "1.2.3.22"},
                {tmp_ / "made/c.dcm", "1.2.3.23"},
                {tmp_ / "made/d.dcm", "1.2.3.24"}});
    std::map<std::string, std::string> bytesOf;
    for (const char* name : {"a.dcm", "b.dcm", "c.dcm", "d.dcm"})
        bytesOf[quarn::test::readFile(tmp_ / "made" / name)] = name;
    const auto sourceOf = [&](const std::string& bytes) {
        const auto it = bytesOf.find(bytes);
        return it == bytesOf.end() ? std::string("?") : it->second;
    };
    const std::map<std::string, std::string> uidOf = {
        {"a.dcm", "1.2.3.21"}, {"b.dcm", "1.2.3.22"}, {"c.dcm", "1.2.3.23"}, {"d.dcm", "1.2.3.24"}};

    // While the first attempt fails at the upload, the next file takes the name.
    cloud_.failNext(1000);
    start();
    fs::rename(tmp_ / "made/a.dcm", root() / "x.dcm");
    ASSERT_TRUE(eventually([&] { return cloud_.dicomAttempts() >= 1; }));
    fs::rename(tmp_ / "made/b.dcm", root() / "x.dcm");
    cloud_.failNext(0);
    ASSERT_TRUE(eventually([&] { return !fs::exists(root() / "x.dcm") && dir_->contextCount() == 0; }));

    // While the first is processed, the next file takes its name.
    std::atomic<int> calls{0};
    processing_.script([&](const quarncom::processing::Request& request, int) {
        if (calls.fetch_add(1) == 0) fs::rename(tmp_ / "made/d.dcm", root() / "y.dcm");
        std::ofstream(request.outputPath.fsPath(), std::ios::binary)
            << quarn::test::readFile(request.inputPath.fsPath());
        return true;
    });
    fs::rename(tmp_ / "made/c.dcm", root() / "y.dcm");
    ASSERT_TRUE(eventually([&] { return !fs::exists(root() / "y.dcm") && dir_->contextCount() == 0; }));

    const auto uploads = cloud_.uploads();
    ASSERT_FALSE(uploads.empty());
    for (const auto& u : uploads) {
        const std::string source = sourceOf(u.bytes);
        ASSERT_NE(source, "?") << u.name;
        EXPECT_EQ(u.name, uidOf.at(source)) << "the bytes of " << source << " went under " << u.name;
    }
    std::vector<std::string> names;
    for (const auto& u : uploads) names.push_back(u.name);
    EXPECT_THAT(names, ::testing::IsSupersetOf({"1.2.3.22", "1.2.3.24"}));
    EXPECT_TRUE(fs::is_empty(scratch()));
}

TEST_F(DirTest, ProcessedCopyOrTheFileAsItIs) {
    configure();
    makeImages({{tmp_ / "made/a.dcm", "1.2.3.1"}, {tmp_ / "made/b.dcm", "1.2.3.2"}});
    const std::string original = quarn::test::readFile(tmp_ / "made/b.dcm");
    std::mutex seenMutex;
    std::vector<std::string> seen;
    processing_.script([&](const quarncom::processing::Request& request, int) {
        {
            const std::lock_guard lock(seenMutex);
            // Counted on the disk while it runs.
            const auto records = std::distance(fs::directory_iterator(attempts()), fs::directory_iterator());
            seen.push_back(request.outputPath.fsPath().filename().native() + " " + std::to_string(records));
        }
        if (request.outputPath.fsPath().filename() != "a.processed.dcm") return false;
        EXPECT_EQ(request.outputPath.fsPath().parent_path(), request.tempDir.fsPath());
        std::ofstream(request.outputPath.fsPath(), std::ios::binary) << "processed copy";
        return true;
    });
    start();
    fs::rename(tmp_ / "made/a.dcm", root() / "a.dcm");
    fs::rename(tmp_ / "made/b.dcm", root() / "b.dcm");
    ASSERT_TRUE(eventually([&] { return cloud_.uploads().size() == 2 && dir_->contextCount() == 0; }));
    std::map<std::string, std::string> bytes;
    for (const auto& u : cloud_.uploads()) bytes[u.name] = u.bytes;
    EXPECT_EQ(bytes["1.2.3.1"], "processed copy");
    EXPECT_EQ(bytes["1.2.3.2"], original);
    EXPECT_THAT(seen, ::testing::UnorderedElementsAre(::testing::StartsWith("a.processed.dcm "),
                                                      ::testing::StartsWith("b.processed.dcm ")));
    for (const std::string& s : seen) EXPECT_NE(s.back(), '0') << s;
    EXPECT_TRUE(fs::is_empty(scratch()));
    EXPECT_TRUE(fs::is_empty(attempts()));
}

TEST_F(DirTest, ProcessingFailuresHoldTheUploadBackUntilTheLastAttempt) {
    // A slow writer makes the folder wait for the file: those waits are no attempts.
    configure({{"max_dicom_processing_attempts", 3}});
    makeImages({{tmp_ / "made/slow.dcm", "1.2.3.9"}});
    const std::string original = quarn::test::readFile(tmp_ / "made/slow.dcm");
    processing_.script([](const quarncom::processing::Request&, int) -> bool {
        throw std::runtime_error("converter crashed");
    });
    start();
    {
        std::ofstream writer(root() / "slow.dcm", std::ios::binary);
        for (std::size_t at = 0; at < original.size(); at += original.size() / 4 + 1) {
            writer << original.substr(at, original.size() / 4 + 1) << std::flush;
            std::this_thread::sleep_for(300ms);
        }
        std::this_thread::sleep_for(500ms);
    }
    ASSERT_TRUE(eventually([&] { return cloud_.uploads().size() == 1 && dir_->contextCount() == 0; }));
    EXPECT_EQ(processing_.calls(), 3);
    EXPECT_EQ(cloud_.uploads()[0].bytes, original);
    EXPECT_TRUE(logged("Processing SOPInstanceUID 1.2.3.9 failed, last error was converter crashed (path=" +
                       (root() / "slow.dcm").native() + ", attempt=3)"));
    EXPECT_TRUE(logged("Failed to handle " + (root() / "slow.dcm").native()));
    EXPECT_TRUE(fs::is_empty(scratch()));
}

constexpr const char* kDirPoisonVariable = "FERROW_TEST_POISON_DIR";


// The child of the next test: the folder under the given work folder, whose
// processing kills the process, as a converter crash or an out-of-memory kill would.
TEST(DirChild, DISABLED_ProcessingEndsTheProcess) {
    const char* work = std::getenv(kDirPoisonVariable);
    if (work == nullptr) GTEST_SKIP() << "runs only as the child of the poison file test";
    const char* argv[1] = {"FerrowTest"};
    quarn::Quarn::LibApp app{"Ferrow", 1, argv};
    const fs::path root(work);
    quarn::conf::globalDoc().loadJson({{"services",
                                        {{"dicom-dir",
                                          {{"path", (root / "watched").native()},
                                           {"min_file_interval", "100ms"},
                                           {"failsafe_idle_interval", "1h"},
                                           {"failsafe_kickback_interval", "1h"}}}}}});
    fs::create_directories(root / "child-scratch");
    FakeCloud cloud;
    Dir dir(Dir::Environment{cloud.link(), cloud.documents(), Path(root / "child-scratch"),
                             Path(root / "state/attempts"),
                             [](const quarncom::processing::Request&) -> bool {
                                 ::raise(SIGKILL);
                                 return false;
                             },
                             Path(root / "child-copies"), {}});
    dir.init();
    std::this_thread::sleep_for(60s);
    std::_Exit(3); // never processed
}

TEST_F(DirTest, AFileWhoseProcessingEndedTheProcessTwiceGoesOutUnprocessed) {
    makeImages({{root() / "crash.dcm", "1.2.3.7"}});
    const std::string original = quarn::test::readFile(root() / "crash.dcm");
    struct stat info {};
    ASSERT_EQ(::stat((root() / "crash.dcm").c_str(), &info), 0);
    const fs::path record =
        attempts() / (std::to_string(info.st_dev) + "-" + std::to_string(info.st_ino) + ".attempts");
    // Two runs that each end in processing; the count is on the disk after each.
    for (const char* count : {"1\n", "2\n"}) {
        const int status = quarn::test::runChildTest("DirChild.DISABLED_ProcessingEndsTheProcess", kDirPoisonVariable,
                                                     tmp_.path().native());
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child wait status " << status;
        EXPECT_EQ(quarn::test::readFile(record), count);
        EXPECT_TRUE(fs::exists(root() / "crash.dcm"));
    }
    // The third run does not process it again: the file goes out as it is.
    configure();
    start();
    ASSERT_TRUE(eventually([&] { return cloud_.uploads().size() == 1 && dir_->contextCount() == 0; }));
    EXPECT_EQ(processing_.calls(), 0);
    EXPECT_EQ(cloud_.uploads()[0].bytes, original);
    EXPECT_TRUE(logged("Processing SOPInstanceUID 1.2.3.7 ended the process 2 times, uploading " +
                       (root() / "crash.dcm").native() + " unprocessed"));
    EXPECT_FALSE(fs::exists(record));
    EXPECT_FALSE(fs::exists(root() / "crash.dcm"));
}

TEST_F(DirTest, FailedUploadsRetryAndRefusalsCountAsRepeats) {
    configure();
    makeImages({{tmp_ / "made/retry.dcm", "1.2.3.10"}, {tmp_ / "made/repeat.dcm", "1.2.3.11"}});
    cloud_.failNext(2);
    start();
    fs::rename(tmp_ / "made/retry.dcm", root() / "retry.dcm");
    ASSERT_TRUE(eventually([&] { return cloud_.uploads().size() == 1 && dir_->contextCount() == 0; }));
    EXPECT_EQ(cloud_.dicomAttempts(), 3);
    EXPECT_EQ(processing_.calls(), 3); // each attempt processes anew
    EXPECT_TRUE(logged("Successfully uploaded SOPInstanceUID 1.2.3.10 (path=" + (root() / "retry.dcm").native() +
                       ", attempt=3, processed=false"));
    EXPECT_TRUE(fs::is_empty(scratch()));

    cloud_.refuse(true);
    fs::rename(tmp_ / "made/repeat.dcm", root() / "repeat.dcm");
    ASSERT_TRUE(eventually([&] { return !fs::exists(root() / "repeat.dcm") && dir_->contextCount() == 0; }));
    EXPECT_TRUE(logged("SOPInstanceUID 1.2.3.11 is a repeat (path=" + (root() / "repeat.dcm").native() +
                       ", attempt=1, total="));
    EXPECT_FALSE(fs::exists(root() / "rejected/repeat.dcm"));
    EXPECT_EQ(cloud_.uploads().size(), 1u);
}

TEST_F(DirTest, PdfWithSideFileIsSentWithItsDescription) {
    configure();
    start();
    // The side file first, then the PDF moved in.
    drop("r.pdf.info", R"({"patient_id":"A|B","study":{"n":[1,2]}})");
    drop("r.info", R"({"ignored": true})");
    drop("r.pdf", "%PDF-1.4 one");
    drop("other.PDF.info", "[1, \"two\"]");
    drop("other.PDF", "%PDF-1.4 two");
    ASSERT_TRUE(eventually([&] { return cloud_.documentsSent().size() == 2 && dir_->contextCount() == 0; }));
    std::map<std::string, nlohmann::json> sent;
    for (const auto& d : cloud_.documentsSent()) sent[d.bytes] = d.description;
    EXPECT_EQ(sent["%PDF-1.4 one"], nlohmann::json::parse(R"({"patient_id":"A|B","study":{"n":[1,2]}})"));
    EXPECT_EQ(sent["%PDF-1.4 two"], nlohmann::json::parse("[1, \"two\"]"));
    for (const char* gone : {"r.pdf", "r.pdf.info", "other.PDF", "other.PDF.info"})
        EXPECT_FALSE(fs::exists(root() / gone)) << gone;
    EXPECT_TRUE(fs::exists(root() / "r.info"));
    EXPECT_TRUE(cloud_.studiesRequests().empty());
}

TEST_F(DirTest, UnusableSideFilesRejectBoth) {
    configure();
    fs::create_directories(root());
    std::ofstream(tmp_ / "secret.json") << R"({"secret": "outside the folder"})";
    fs::create_symlink(tmp_ / "secret.json", root() / "link.pdf.info");
    std::ofstream(root() / "big.pdf.info") << "\"" << std::string(edge::service::dcm::kSideFileLimit, 'x') << "\"";
    std::ofstream(root() / "bad.info") << "{not json";
    start();
    drop("link.pdf", "%PDF link");
    drop("big.pdf", "%PDF big");
    drop("bad.pdf", "%PDF bad");
    ASSERT_TRUE(eventually([&] {
        return fs::exists(root() / "rejected/bad.pdf") && fs::exists(root() / "rejected/big.pdf") &&
               fs::exists(root() / "rejected/link.pdf") && dir_->contextCount() == 0;
    }));
    EXPECT_TRUE(fs::exists(root() / "rejected/bad.info"));
    EXPECT_TRUE(fs::exists(root() / "rejected/big.pdf.info"));
    // A link is never followed: the folder sets it aside, and its PDF has no side file.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root() / "ignored/link.pdf.info")));
    EXPECT_EQ(cloud_.documentAttempts(), 0);
    EXPECT_TRUE(logged("Rejecting PDF " + (root() / "bad.pdf").native() + " as associated .info file " +
                       (root() / "bad.info").native() + " could not be parsed err="));
}

TEST_F(DirTest, PdfWaitsForARecentStudyOfItsPatient) {
    configure({}, {{"recent_studies_stale_after", "200ms"}, {"max_wait", "1h"}});
    cloud_.studies({nlohmann::json::parse(R"({"patient_id": "999"})"), "not an object", nlohmann::json::object()});
    start();
    drop("ACME_12345_2024.pdf", "%PDF waits");
    ASSERT_TRUE(eventually([&] { return logged("Backing-off requested for " + (root() / "ACME_12345_2024.pdf").native()); }));
    EXPECT_TRUE(cloud_.documentsSent().empty());
    cloud_.studies({nlohmann::json::parse(R"({"patient_id": "12345", "study": 1})"),
                    nlohmann::json::parse(R"({"patient_id": "12345", "study": 2})")});
    ASSERT_TRUE(eventually([&] { return cloud_.documentsSent().size() == 1 && dir_->contextCount() == 0; }));
    EXPECT_EQ(cloud_.documentsSent()[0].description.dump(), R"({"file_suffix":".pdf","patient_id":"12345"})");
    EXPECT_FALSE(fs::exists(root() / "ACME_12345_2024.pdf"));
    // The look-back reaches a day back from a whole second.
    const auto since = cloud_.studiesRequests().back();
    EXPECT_EQ(since.time_since_epoch() % std::chrono::seconds(1), std::chrono::system_clock::duration::zero());
    const auto back = std::chrono::system_clock::now() - since;
    EXPECT_GE(back, 24h);
    EXPECT_LT(back, 24h + 10min);
}

TEST_F(DirTest, PdfsThatCannotBeMatchedAreRejected) {
    configure({}, {{"max_wait", "1s"}});
    start();
    drop("ACME.pdf", "%PDF one piece");
    drop("NOBODY_777.pdf", "%PDF nobody");
    ASSERT_TRUE(eventually([&] {
        return fs::exists(root() / "rejected/ACME.pdf") && fs::exists(root() / "rejected/NOBODY_777.pdf");
    }));
    EXPECT_TRUE(logged("Rejecting PDF " + (root() / "ACME.pdf").native() +
                       " as filename split on '_' only has 1 item(s) but configuration for PID index is 2"));
    EXPECT_TRUE(logged("Rejecting PDF " + (root() / "NOBODY_777.pdf").native() + " after exceeding max wait time of"));
    EXPECT_TRUE(cloud_.documentsSent().empty());
}

TEST_F(DirTest, RefusedPdfUploadsStay) {
    configure();
    cloud_.refuse(true);
    start();
    drop("kept.pdf.info", "{}");
    drop("kept.pdf", "%PDF kept");
    ASSERT_TRUE(eventually([&] { return cloud_.documentAttempts() >= 2; }));
    EXPECT_TRUE(fs::exists(root() / "kept.pdf"));
    EXPECT_TRUE(fs::exists(root() / "kept.pdf.info"));
    cloud_.refuse(false);
    ASSERT_TRUE(eventually([&] { return cloud_.documentsSent().size() == 1 && dir_->contextCount() == 0; }));
    EXPECT_FALSE(fs::exists(root() / "kept.pdf.info"));
}

TEST_F(DirTest, RecentStudiesAreCachedAndMatchedExactly) {
    configure({}, {{"recent_studies_stale_after", "1h"}});
    Dir dir(Dir::Environment{cloud_.link(), cloud_.documents(), Path(scratch()), Path(attempts()), {}, Path(copies()), {}});
    cloud_.studiesFail(true);
    EXPECT_THROW(dir.recentStudy("12345"), quarn::Error);
    cloud_.studiesFail(false);
    cloud_.studies({nlohmann::json::parse(R"({"patient_id": "12345"})"), nlohmann::json::parse(R"({"patient_id": ""})"),
                    nlohmann::json::array()});
    EXPECT_TRUE(dir.recentStudy("12345"));
    EXPECT_FALSE(dir.recentStudy("12345 "));
    EXPECT_FALSE(dir.recentStudy("abc"));
    EXPECT_TRUE(dir.recentStudy(""));
    // A failed fetch is tried again at the next read; a fresh cache serves every read.
    EXPECT_EQ(cloud_.studiesRequests().size(), 2u);

    configure({}, {{"recent_studies_stale_after", "0s"}});
    cloud_.studies({nlohmann::json::parse(R"({"patient_id": 12345})")});
    try {
        static_cast<void>(dir.recentStudy("12345"));
        ADD_FAILURE() << "a patient_id that is no string went unnoticed";
    } catch (const std::exception& e) {
        const quarn::Error error = quarn::Error::fromStdException(e, std::nullopt, std::source_location::current());
        EXPECT_TRUE(error.is(quarn::error::Code::JsonType)) << error.message();
        EXPECT_THAT(std::string(e.what()), HasSubstr("type must be string, but is number"));
    }
}

} // namespace dirtest
