// The downlink service against the simulated cloud: instances placed at their
// routing paths (DICOM and consumer formats, the PDF byte for byte), confirmed
// after delivery; hostile routing paths and planted links that write nothing
// outside the folder and end in a failure report after two attempts; routings
// whose id or uri could not go back to the cloud, refused once before anything
// is fetched; an instance nested too deep for the toolkit, never placed; the
// copy that processing wrote of an instance at the bound of private creators,
// placed, and one with a creator more from outside, never placed; a
// routing delivered again after a failed confirmation that keeps both copies; a
// missing downlink folder made at the start (below a link to a folder too) and
// made again when it was removed while running, and the starts that fail (no
// folder set, one that cannot be made, a routing_threads that would wrap); and
// the temporary folder left empty.
#include "edgeLib/service/dicom/DownlinkRouting.h"
#include "edgeLib/test/routing/RoutingFixture.h"
#include "libquarncom/dcmtk/init.h"
#include "libquarncom/dicom/Request.h"
#include "libquarncom/dicom/process.h"
#include "libquarncom/test/support/nested.h"
#include "libquarncom/test/support/oversized.h"
#include "libquarncom/test/support/tools.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/init.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/test/support/ErrorMatchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>

namespace {

using edge::service::dcm::DownlinkRouting;
using edge::test::entries;
using quarn::test::IsOk;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

class DownlinkRoutingTest : public edge::test::RoutingFixture {
protected:
    void SetUp() override {
        RoutingFixture::SetUp();
        fs::create_directory(downlink());
        makeInstances();
    }
    void TearDown() override {
        service_.reset();
        RoutingFixture::TearDown();
    }

    fs::path downlink() const { return dir_.path() / "downlink"; }
    fs::path sources() const { return dir_.path() / "sources"; }

    /// A CT image, an odd-sized PDF and its pdf2dcm instance, in sources().
    void makeInstances() {
        fs::create_directory(sources());
        const auto made = quarncom::test::python(quarncom::test::kPrelude +
                                                     "ds = image(8, rows=16, cols=16)\n"
                                                     "ds.SOPClassUID = '1.2.840.10008.5.1.4.1.1.2'\n"
                                                     "ds.Modality = 'CT'\n"
                                                     "ds.SOPInstanceUID = '1.2.3.4.5'\n"
                                                     "save(ds, sys.argv[1])\n",
                                                 {(sources() / "ct.dcm").string()});
        ASSERT_EQ(made.status, 0) << made.out;
        // An odd length: the instance pads it, the delivered PDF must not be.
        quarn::test::writeFile(sources() / "report.pdf",
                               "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n!!");
        ASSERT_EQ(fs::file_size(sources() / "report.pdf") % 2, 1U);
        const auto converted = quarncom::test::run("pdf2dcm " + quarncom::test::quote((sources() / "report.pdf").string()) +
                                                   " " + quarncom::test::quote((sources() / "report.dcm").string()));
        ASSERT_EQ(converted.status, 0) << converted.out;
        serve("ct", sources() / "ct.dcm");
        serve("pdf", sources() / "report.dcm");
    }

    void start(const std::string& mode, nlohmann::json extra = nlohmann::json::object()) {
        nlohmann::json section = quickSection({{"path", downlink().string()}, {"mode", mode}, {"routing_threads", 4}});
        section.update(extra);
        quarn::conf::globalDoc().loadJson({{"services", {{"downlink", section}}}});
        service_ = std::make_unique<DownlinkRouting>(quarn::file::Path(temp()));
        ASSERT_NO_THROW(service_->init());
    }

    void push(const std::string& id, const std::string& path, const std::string& uri) {
        sim_->control({{"cmd", "push"}, {"queue", "downlink"}, {"item", {{"id", id}, {"path", path}, {"uri", uri}}}});
    }

    /// Stops the service, so that nothing runs while the test looks.
    void stop() { service_.reset(); }

    std::unique_ptr<DownlinkRouting> service_;
};

TEST_F(DownlinkRoutingTest, PlacesInstancesAtTheirPathsThenConfirms) {
    // The first record is written on the service's topic alone.
    quarn::log::options().enabledTopics[static_cast<std::size_t>(quarn::log::Topic::Downlink)] = true;
    quarn::log::options().level = quarn::log::Level::Debug;
    start("DICOM");
    push("1", "a/b/name", "ct");
    push("2", "c\\report.txt", "pdf");
    const auto confirmed = waitForLines("confirm_routing", 2);
    stop();
    std::vector<std::string> ids;
    for (const auto& line : confirmed) ids.push_back(routingPart(line));
    std::sort(ids.begin(), ids.end());
    EXPECT_THAT(ids, ElementsAre("1", "2"));
    EXPECT_THAT(entries(downlink()), ElementsAre("a", "a/b", "a/b/name.dcm", "c", "c/report.dcm"));
    EXPECT_EQ(quarn::test::readFile(downlink() / "a/b/name.dcm"), quarn::test::readFile(sources() / "ct.dcm"));
    EXPECT_EQ(quarn::test::readFile(downlink() / "c/report.dcm"), quarn::test::readFile(sources() / "report.dcm"));
    EXPECT_TRUE(fs::is_empty(temp()));
    EXPECT_TRUE(lines("failed_routing").empty());

    // The records of one routing, in order.
    std::vector<std::string> trail;
    std::map<std::string, int> wanted = {{"Handling routing", 0}, {"Downloading routing", 0},
                                         {"Done downloading routing", 0}, {"Handled routing", 0},
                                         {"Confirming routing", 0}, {"Confirmed routing", 0},
                                         {"Successfully routed", 0}};
    for (const auto& r : capture_.records()) {
        if (!wanted.contains(r.message) || field(r, "id") != "1") continue;
        trail.push_back(r.message);
    }
    EXPECT_THAT(trail, ElementsAre("Handling routing", "Downloading routing", "Done downloading routing",
                                   "Handling routing", "Handled routing", "Confirming routing", "Confirmed routing",
                                   "Successfully routed"));
    const auto routed = waitForRecord("Successfully routed");
    ASSERT_TRUE(routed);
    EXPECT_EQ(routed->level, quarn::log::Level::Info);
}

TEST_F(DownlinkRoutingTest, ConsumerFormatUnwrapsPdfByteForByte) {
    start("Consumer Format");
    push("1", "reports/r1", "pdf");
    push("2", "images/i1.dcm", "ct");
    waitForLines("confirm_routing", 2);
    stop();
    EXPECT_THAT(entries(downlink()), ElementsAre("images", "images/i1.dcm", "reports", "reports/r1.pdf"));
    EXPECT_EQ(quarn::test::readFile(downlink() / "reports/r1.pdf"), quarn::test::readFile(sources() / "report.pdf"));
    EXPECT_EQ(quarn::test::readFile(downlink() / "images/i1.dcm"), quarn::test::readFile(sources() / "ct.dcm"));
    EXPECT_TRUE(fs::is_empty(temp())) << "download and extracted document are gone";
    const auto kept = waitForRecord("No consumer format conversion, keeping original DICOM");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->level, quarn::log::Level::Warn);
}

TEST_F(DownlinkRoutingTest, HostilePathsWriteNothingOutsideAndAreReported) {
    // A link planted inside the folder, pointing outside it.
    const fs::path outside = dir_.path() / "outside";
    fs::create_directory(outside);
    fs::create_directory_symlink(outside, downlink() / "planted");
    start("Consumer Format");
    const std::vector<std::string> paths = {"", "../x", "/etc/x", "a\\..\\..\\x", "planted/x", "planted\\y"};
    for (std::size_t i = 0; i < paths.size(); ++i) push(std::to_string(10 + i), paths[i], i % 2 ? "pdf" : "ct");
    const auto failed = waitForLines("failed_routing", paths.size());
    // Every attempt was made (two each) before the report.
    stop();
    EXPECT_EQ(failed.size(), paths.size());
    for (const auto& line : failed) EXPECT_THAT(routingPart(line), ::testing::MatchesRegex("1[0-5]-.+")) << line;
    EXPECT_TRUE(lines("confirm_routing").empty());
    EXPECT_EQ(lines("fetch").size(), 2 * paths.size()) << "two attempts per routing";
    EXPECT_THAT(entries(downlink()), ElementsAre("planted"));
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(dir_.path() / "x"));
    EXPECT_FALSE(fs::exists(dir_.path() / "downlink.dcm")) << "an empty path made no file next to the folder";
    EXPECT_TRUE(fs::is_empty(temp()));
    const auto removing = waitForRecord("Removing routing with too many failed attempts");
    ASSERT_TRUE(removing);
    EXPECT_EQ(removing->level, quarn::log::Level::Error);
    EXPECT_EQ(field(*removing, "attempts"), 2);
}

TEST_F(DownlinkRoutingTest, RedeliveryAfterFailedConfirmationKeepsBothCopies) {
    sim_->control({{"cmd", "fault"}, {"verb", "confirm_routing"}, {"reply", "NO"}, {"count", 1}});
    start("DICOM");
    push("1", "a/name", "ct");
    const auto confirmed = waitForLines("confirm_routing", 2);
    stop();
    EXPECT_EQ(confirmed.size(), 2U) << "one refused, one taken";
    EXPECT_THAT(entries(downlink()), ElementsAre("a", "a/name.dcm", "a/name_1.dcm"));
    EXPECT_TRUE(lines("failed_routing").empty());
    EXPECT_TRUE(fs::is_empty(temp()));
}

TEST_F(DownlinkRoutingTest, FailedDownloadIsNoDelivery) {
    start("DICOM");
    push("1", "a/name", "missing-uri");
    const auto failed = waitForLines("failed_routing", 1);
    stop();
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_THAT(routingPart(failed[0]), StartsWith("1-"));
    EXPECT_TRUE(fs::is_empty(downlink()));
    EXPECT_TRUE(fs::is_empty(temp()));
}

// An instance nested deeper than the toolkit may read, or one it would hold
// gigabytes of in memory (a deflated data set that inflates to 1 GiB, a private
// creator that declares 2 GB), is never delivered, in either mode (consumer
// format reads it), and is reported failed once.
TEST_F(DownlinkRoutingTest, AnInstanceNestedTooDeepOrHeldWholeBeyondItsBytesIsReportedFailedAndNotPlaced) {
    const quarncom::test::Nesting names{};
    const struct {
        const char* name;
        std::string bytes;
        const char* refusal;
    } cases[] = {
        {"deep", quarncom::test::nestedFile({.levels = 8000}), "Sequences nested deeper than 128 levels"},
        {"inflating",
         quarncom::test::metaHeader(names, quarncom::test::kDeflated) +
             quarncom::test::inflatingDataSet(names, std::uint64_t{1} << 30),
         "Deflated data set inflates past 256 MiB"},
        {"creator",
         quarncom::test::metaHeader(names, quarncom::test::syntaxOf(names.encoding)) +
             quarncom::test::longCreatorDataSet(names, 0x7FFFFFFE, 800),
         "Private creator runs past the end of the data"},
    };
    int id = 20;
    for (const auto& c : cases) {
        quarn::test::writeFile(sources() / (std::string(c.name) + ".dcm"), c.bytes);
        serve(c.name, sources() / (std::string(c.name) + ".dcm"));
        for (const std::string mode : {"DICOM", "Consumer Format"}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << mode);
            const std::size_t before = lines("failed_routing").size();
            start(mode);
            push(std::to_string(++id), std::string(c.name) + "/instance", c.name);
            const auto failed = waitForLines("failed_routing", before + 1);
            stop();
            ASSERT_EQ(failed.size(), before + 1);
            EXPECT_THAT(failed.back(), HasSubstr(c.refusal));
            EXPECT_TRUE(fs::is_empty(downlink()));
            EXPECT_TRUE(fs::is_empty(temp()));
        }
    }
    EXPECT_TRUE(lines("confirm_routing").empty());
}

// Processing adds the gateway's own private block to what it rewrites: a CT that
// came with as many private creators as the bound went to the cloud with one
// more, and the gateway reported that copy failed when it came back down,
// placing nothing. It is placed as it came, and so is the copy of one that came
// with the gateway's own creator behind a free place of group 0035 (processing
// wrote a second one there); a CT with one creator more from outside is still
// reported failed.
TEST_F(DownlinkRoutingTest, TheCopyProcessingWroteOfAnInstanceAtTheBoundOfCreatorsIsPlaced) {
    const auto made = quarncom::test::python(
        quarncom::test::kPrelude +
            "for path, creators in zip(sys.argv[1::2], sys.argv[2::2]):\n"
            "    ds = image(8, rows=16, cols=16)\n"
            "    ds.SOPClassUID = '1.2.840.10008.5.1.4.1.1.2'\n"
            "    ds.Modality = 'CT'\n"
            "    count, own = creators.split('+') if '+' in creators else (creators, '')\n"
            "    ds.SOPInstanceUID = '1.2.3.4.' + count + ('.1' if own else '')\n"
            "    for i in range(int(count)):\n"
            "        ds.add_new((0x0011 + 2 * (i // 240), 0x10 + i % 240), 'LO', 'VENDOR')\n"
            "    if own:\n"
            "        ds.add_new(0x00350011, 'LO', 'SOLVANE_PRIVATE')\n"
            "    save(ds, path)\n",
        {(sources() / "crowded.dcm").string(), "256", (sources() / "beyond.dcm").string(), "257",
         (sources() / "crowded-own.dcm").string(), "256+own"});
    ASSERT_EQ(made.status, 0) << made.out;
    // The copy the cloud is sent: the processing decision's, in optimize mode.
    fs::create_directory(dir_.path() / "work");
    quarncom::processing::Request request;
    request.inputPath = quarn::file::Path(sources() / "crowded.dcm");
    request.mode = quarncom::ProcessingMode::optimize;
    request.outputPath = quarn::file::Path(sources() / "processed.dcm");
    request.tempDir = quarn::file::Path(dir_.path() / "work");
    ASSERT_TRUE(quarncom::process(request));
    request.inputPath = quarn::file::Path(sources() / "crowded-own.dcm");
    request.outputPath = quarn::file::Path(sources() / "processed-own.dcm");
    // Rewritten, or kept as it came: either way the one the cloud is sent.
    if (!quarncom::process(request)) fs::copy_file(sources() / "crowded-own.dcm", sources() / "processed-own.dcm");
    const auto checked = quarncom::test::run("dcmdump +P 0035,0010 " +
                                             quarncom::test::quote((sources() / "processed.dcm").string()));
    ASSERT_THAT(checked.out, HasSubstr("SOLVANE_PRIVATE")) << "processing added no block of its own";
    serve("processed", sources() / "processed.dcm");
    serve("beyond", sources() / "beyond.dcm");
    serve("processed-own", sources() / "processed-own.dcm");

    start("DICOM");
    push("40", "crowded/instance", "processed");
    push("41", "beyond/instance", "beyond");
    push("42", "crowded-own/instance", "processed-own");
    // Every routing settled: confirmed or reported failed.
    std::vector<std::string> confirmed, failed;
    for (int i = 0; i < 600 && confirmed.size() + failed.size() < 3; ++i) {
        if (i > 0) std::this_thread::sleep_for(100ms);
        confirmed = lines("confirm_routing");
        failed = lines("failed_routing");
    }
    stop();
    ASSERT_EQ(confirmed.size(), 2U);
    std::vector<std::string> parts{routingPart(confirmed[0]), routingPart(confirmed[1])};
    std::sort(parts.begin(), parts.end());
    EXPECT_THAT(parts, ElementsAre("40", "42"));
    EXPECT_EQ(quarn::test::readFile(downlink() / "crowded/instance.dcm"),
              quarn::test::readFile(sources() / "processed.dcm"));
    EXPECT_EQ(quarn::test::readFile(downlink() / "crowded-own/instance.dcm"),
              quarn::test::readFile(sources() / "processed-own.dcm"));
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_THAT(failed[0], HasSubstr("41-"));
    EXPECT_THAT(failed[0], HasSubstr("More than 256 private creators"));
    EXPECT_THAT(entries(downlink()),
                ElementsAre("crowded", "crowded-own", "crowded-own/instance.dcm", "crowded/instance.dcm"));
    EXPECT_TRUE(fs::is_empty(temp()));
}

TEST_F(DownlinkRoutingTest, RoutingsThatCouldNotGoBackAreRefusedBeforeAnythingIsFetched) {
    start("DICOM");
    const std::vector<std::pair<std::string, std::string>> unfit = {
        {"x\r\n", "ct"}, {"p|q", "ct"}, {"bell\a", "pdf"}, {"5", "c\rt"}, {"8", "c|t"}};
    for (const auto& [id, uri] : unfit) push(id, "a/" + std::to_string(id.size()), uri);
    push("6", "a/six", "ct");
    ASSERT_EQ(waitForLines("confirm_routing", 1).size(), 1U);
    ASSERT_EQ(waitForLines("failed_routing", 2).size(), 2U);
    // The cloud hands the same routings out again; they are not taken up.
    for (const auto& [id, uri] : unfit) push(id, "b/" + std::to_string(id.size()), uri);
    push("7", "a/seven", "ct");
    const auto confirmed = waitForLines("confirm_routing", 2);
    stop();

    std::vector<std::string> ids;
    for (const auto& line : confirmed) ids.push_back(routingPart(line));
    EXPECT_THAT(ids, ElementsAre("6", "7"));
    EXPECT_EQ(lines("fetch").size(), 2U) << "nothing was downloaded for a refused routing";
    EXPECT_THAT(entries(downlink()), ElementsAre("a", "a/seven.dcm", "a/six.dcm"));
    EXPECT_TRUE(fs::is_empty(temp()));
    // A refused routing whose id can be sent is reported once; the others cannot be.
    std::vector<std::string> failed;
    for (const auto& line : lines("failed_routing")) failed.push_back(routingPart(line));
    std::sort(failed.begin(), failed.end());
    EXPECT_THAT(failed, ElementsAre(StartsWith("5-The instance uri cannot be sent to the cloud service"),
                                    StartsWith("8-The instance uri cannot be sent to the cloud service")));

    std::vector<std::string> refused;
    for (const auto& r : capture_.records()) {
        if (r.message != "Refusing item") continue;
        EXPECT_EQ(r.level, quarn::log::Level::Error);
        refused.push_back(field(r, "id").get<std::string>());
    }
    std::sort(refused.begin(), refused.end());
    EXPECT_THAT(refused, ElementsAre("5", "8", "bell\a", "p|q", "x\r\n")) << "one record each";
}

TEST_F(DownlinkRoutingTest, AMissingFolderIsCreatedWithItsParentsAtStart) {
    const fs::path top = dir_.path() / "new";
    const fs::path folder = top / "deep" / "downlink";
    quarn::conf::globalDoc().loadJson(
        {{"services", {{"downlink", quickSection({{"path", folder.string()}, {"mode", "DICOM"}})}}}});
    service_ = std::make_unique<DownlinkRouting>(quarn::file::Path(temp()));
    ASSERT_NO_THROW(service_->init());
    for (const fs::path& made : {top, top / "deep", folder}) {
        ASSERT_TRUE(fs::is_directory(fs::symlink_status(made))) << made;
        EXPECT_EQ(fs::status(made).permissions(), fs::perms(0750)) << made;
    }
    push("1", "x/name", "ct");
    ASSERT_EQ(waitForLines("confirm_routing", 1).size(), 1U);
    stop();
    EXPECT_THAT(entries(folder), ElementsAre("x", "x/name.dcm"));
    const auto created = waitForRecord("Created downlink folder");
    ASSERT_TRUE(created);
    EXPECT_EQ(field(*created, "path"), folder.string());

    // An existing folder, even through a link, is taken as it is.
    const fs::path link = dir_.path() / "link-to-downlink";
    fs::create_directory_symlink(downlink(), link);
    fs::permissions(downlink(), fs::perms(0700));
    quarn::conf::globalDoc().loadJson({{"services", {{"downlink", {{"path", link.string()}}}}}});
    DownlinkRouting existing{quarn::file::Path(temp())};
    EXPECT_NO_THROW(existing.init());
    existing.deinit();
    EXPECT_EQ(fs::status(downlink()).permissions(), fs::perms(0700));
}

// The site's own layout above the folder is taken as it is: a path below a
// link to a folder is made under the linked folder.
TEST_F(DownlinkRoutingTest, AMissingFolderBelowALinkIsMadeUnderTheLinkedFolder) {
    const fs::path real = dir_.path() / "real";
    fs::create_directory(real);
    fs::create_directory_symlink(real, dir_.path() / "lnk");
    const fs::path folder = dir_.path() / "lnk" / "new" / "downlink";
    start("DICOM", {{"path", folder.string()}});
    for (const fs::path& made : {real / "new", real / "new" / "downlink"}) {
        ASSERT_TRUE(fs::is_directory(fs::symlink_status(made))) << made;
        EXPECT_EQ(fs::status(made).permissions(), fs::perms(0750)) << made;
    }
    push("1", "x/name", "ct");
    ASSERT_EQ(waitForLines("confirm_routing", 1).size(), 1U);
    stop();
    EXPECT_THAT(entries(real), ElementsAre("new", "new/downlink", "new/downlink/x", "new/downlink/x/name.dcm"));
    EXPECT_TRUE(fs::is_symlink(dir_.path() / "lnk")) << "the link stays as it was";
    const auto created = waitForRecord("Created downlink folder");
    ASSERT_TRUE(created);
    EXPECT_EQ(field(*created, "path"), folder.string());
}

// A folder removed while the service runs (with its parent) is made again, as
// at the start, before the next routing is placed.
TEST_F(DownlinkRoutingTest, AFolderRemovedWhileRunningIsMadeAgainForTheNextRouting) {
    const fs::path top = dir_.path() / "site";
    const fs::path folder = top / "downlink";
    start("DICOM", {{"path", folder.string()}});
    push("1", "a/one", "ct");
    ASSERT_EQ(waitForLines("confirm_routing", 1).size(), 1U);
    ASSERT_EQ(fs::remove_all(top), 4U);
    capture_.sink().clear();

    push("2", "b/two", "ct");
    // Routing 2 ends either way: confirmed, or reported failed after its attempts.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (lines("confirm_routing").size() < 2 && lines("failed_routing").empty() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    stop();
    EXPECT_TRUE(lines("failed_routing").empty());
    const auto confirmed = lines("confirm_routing");
    ASSERT_EQ(confirmed.size(), 2U);
    EXPECT_EQ(routingPart(confirmed[1]), "2");
    EXPECT_THAT(entries(folder), ElementsAre("b", "b/two.dcm"));
    EXPECT_EQ(quarn::test::readFile(folder / "b/two.dcm"), quarn::test::readFile(sources() / "ct.dcm"));
    for (const fs::path& made : {top, folder}) EXPECT_EQ(fs::status(made).permissions(), fs::perms(0750)) << made;
    const auto created = waitForRecord("Created downlink folder");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->level, quarn::log::Level::Info);
    EXPECT_EQ(field(*created, "path"), folder.string());
}

TEST_F(DownlinkRoutingTest, AFolderThatCannotBeMadeFailsTheStart) {
    fs::create_symlink(dir_.path() / "nowhere", dir_.path() / "dangling");
    quarn::test::writeFile(dir_.path() / "file", "x");
    fs::create_symlink(dir_.path() / "file", dir_.path() / "link-to-file");
    const std::vector<fs::path> paths = {dir_.path() / "dangling" / "downlink", dir_.path() / "dangling",
                                         dir_.path() / "file" / "downlink", dir_.path() / "file",
                                         dir_.path() / "link-to-file" / "downlink"};
    for (const fs::path& path : paths) {
        SCOPED_TRACE(path);
        quarn::conf::globalDoc().loadJson({{"services", {{"downlink", {{"path", path.string()}}}}}});
        DownlinkRouting service{quarn::file::Path(temp())};
        try {
            service.init();
            ADD_FAILURE() << "the start succeeded";
        } catch (const quarn::Error& e) {
            EXPECT_THAT(e.message(), HasSubstr("Failed to create downlink folder")) << e.what();
        }
        service.deinit();
    }
    EXPECT_FALSE(fs::exists(dir_.path() / "nowhere")) << "no dangling link was followed";
    EXPECT_TRUE(lines("downlink").empty()) << "no service asked the cloud";
}

// routing_threads sizes the pool (one thread more) and, times 50, the request.
TEST_F(DownlinkRoutingTest, ARoutingThreadsSettingThatWouldWrapFailsTheStart) {
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    for (const std::uint64_t threads : {edge::service::kMaxCheckerThreads + 1, most / 50 + 1, most}) {
        SCOPED_TRACE(threads);
        quarn::conf::globalDoc().loadJson(
            {{"services", {{"downlink", {{"path", downlink().string()}, {"routing_threads", threads}}}}}});
        DownlinkRouting service{quarn::file::Path(temp())};
        try {
            service.init();
            service.deinit();
            FAIL() << "the start succeeded";
        } catch (const quarn::Error& e) {
            EXPECT_THAT(e, quarn::test::HasError(quarn::error::Code::InvalidParam));
            EXPECT_THAT(e.message(), HasSubstr("services.downlink.routing_threads"));
        }
        service.deinit();
    }
    EXPECT_TRUE(lines("downlink").empty());
}

TEST_F(DownlinkRoutingTest, StartFailsWithoutFolderWhateverTheLogFilter) {
    quarn::log::options().level = quarn::log::Level::None;
    quarn::conf::globalDoc().loadJson({{"services", {{"downlink", {{"mode", "DICOM"}}}}}});
    DownlinkRouting missing{quarn::file::Path(temp())};
    EXPECT_THROW(missing.init(), quarn::Error);
    missing.deinit();
    quarn::conf::globalDoc().loadJson({{"services", {{"downlink", {{"path", ""}}}}}});
    DownlinkRouting empty{quarn::file::Path(temp())};
    try {
        empty.init();
        ADD_FAILURE() << "an empty downlink path was taken";
    } catch (const quarn::Error& e) {
        EXPECT_THAT(e, quarn::test::HasError(quarn::error::Code::InvalidParam));
    }
    empty.deinit();
}

} // namespace
