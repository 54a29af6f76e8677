// External routing. Without a network namespace: which C-STORE outcomes count
// as delivered. Inside one (tools/netns/in-netns.sh, where DCMTK's storescp may
// listen): the instance arrives at storescp with the called AE title of the
// routing (or the fallback) and the calling title "quarn", then the cloud hears
// the confirmation; a refused association, a 0xA700 answer and an abort each end
// in a failure report after two attempts and never a confirmation; a hostile AE
// title from the cloud is never used; no new routing is fetched while one
// waits for its retry; and a routing whose id or uri could not go back to the
// cloud is refused without a C-STORE, once, and the next one goes.
#include "edgeLib/service/dicom/ExternalRouting.h"
#include "edgeLib/service/dicom/RoutingSCU.h"
#include "edgeLib/test/routing/Peer.h"
#include "edgeLib/test/routing/RoutingFixture.h"
#include "libquarncom/test/support/tools.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/freePort.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace {

using edge::service::dcm::ExternalRouting;
using edge::service::dcm::RoutingSCU;
using edge::test::listening;
using edge::test::Peer;
using quarn::test::HasError;
using quarn::test::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Pins how a list of C-STORE outcomes turns into one verdict. InvalidResponse stands for a final
// status that means failure, InvalidState for having no usable final answer at all.
TEST(RoutingDelivery, OnlyStoredInstancesCount) {
    using Outcome = RoutingSCU::Outcome;
    EXPECT_THAT(edge::service::dcm::deliveryError({Outcome{"1.2", true, 0x0000}}), IsOk());
    // DICOM warning statuses mean the instance was stored, so they count as delivered. 0xB000 and
    // 0xBFFF are the two ends of the warning range.
    for (std::uint16_t warning : {0x0001, 0x0107, 0x0116, 0xB000, 0xB007, 0xB780, 0xBFFF})
        EXPECT_THAT(edge::service::dcm::deliveryError({Outcome{"1.2", true, warning}}), IsOk()) << warning;
    // Ends and single values of the failure ranges; 0xFE00 is the cancel status, which stores
    // nothing either.
    for (std::uint16_t failure : {0xA700, 0xA7FF, 0xA900, 0xC000, 0xCFFF, 0x0110, 0x0122, 0x0211, 0xFE00})
        EXPECT_THAT(edge::service::dcm::deliveryError({Outcome{"1.2", true, failure}}),
                    HasError(quarn::error::Code::InvalidResponse)) << failure;
    // The status must appear in the message as lower-case hex, because that text is what reaches
    // the failure report.
    EXPECT_THAT(edge::service::dcm::deliveryError({Outcome{"1.2", true, 0xA700}}),
                HasError(quarn::error::Code::InvalidResponse, HasSubstr("0xa700")));
    // Status 0 alone would read as success, so the flag has to be looked at as well.
    EXPECT_THAT(edge::service::dcm::deliveryError({Outcome{"1.2", false, 0}}), HasError(quarn::error::Code::InvalidState));
    // 0xFF01 is a pending status, not a final one, so it cannot settle a delivery.
    EXPECT_THAT(edge::service::dcm::deliveryError({Outcome{"1.2", true, 0xFF01}}),
                HasError(quarn::error::Code::InvalidState));
    // One success does not cover for another instance's failure, and the message names the
    // instance that failed.
    EXPECT_THAT(edge::service::dcm::deliveryError({Outcome{"1.2", true, 0}, Outcome{"1.3", true, 0xA900}}),
                HasError(quarn::error::Code::InvalidResponse, HasSubstr("1.3")));
    // An empty list holds no failure, yet nothing was delivered, so it must not pass.
    EXPECT_THAT(edge::service::dcm::deliveryError({}), HasError(quarn::error::Code::InvalidState));
}

// Runs the service between a simulated cloud, which hands out routings and records the requests,
// and a real DICOM peer. A test starts the peer and queues its routings first and calls start()
// last, so that the service finds both ready.
class ExternalRoutingTest : public edge::test::RoutingFixture {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, and it returns before the base
        // fixture is set up.
        if (std::getenv("FERROW_IN_NETNS") == nullptr || std::string(std::getenv("FERROW_IN_NETNS")) != "1")
            GTEST_SKIP() << "needs storescp, which listens on every interface: run under tools/netns/in-netns.sh";
        RoutingFixture::SetUp();
        port_ = quarn::test::freePort();
        fs::create_directory(received());
        // Builds a small CT instance with a storage class that the peer knows, then serves it
        // under the uri "ct", the third part of the routing texts below.
        const auto made = quarncom::test::python(quarncom::test::kPrelude +
                                                     "ds = image(8, rows=16, cols=16)\n"
                                                     "ds.SOPClassUID = '1.2.840.10008.5.1.4.1.1.2'\n"
                                                     "ds.Modality = 'CT'\n"
                                                     "ds.SOPInstanceUID = '1.2.3.4.6'\n"
                                                     "save(ds, sys.argv[1])\n",
                                                 {(dir_.path() / "ct.dcm").string()});
        ASSERT_EQ(made.status, 0) << made.out;
        serve("ct", dir_.path() / "ct.dcm");
    }
    // Also runs after a skipped SetUp, when both pointers are still null, and after tests that
    // have already reset the service; reset() accepts either. The service goes first, so that it
    // does not work on against a peer that has gone.
    void TearDown() override {
        service_.reset();
        peer_.reset();
        RoutingFixture::TearDown();
    }

    fs::path received() const { return dir_.path() / "received"; }
    fs::path peerLog() const { return dir_.path() / "storescp.log"; }

    /// storescp as DEST on port_, storing into received(), with `options`.
    void startPeer(std::vector<std::string> options = {}) {
        // For each instance it receives, storescp runs the -xcr command, with #c replaced by the
        // called title and #a by the calling one. The echoed line lands in the peer's log, where
        // receptions() looks for it.
        std::vector<std::string> args = {"storescp", "-aet",  "DEST", "-od", received().string(),
                                         "-xcr",     "echo RECEIVED called=#c calling=#a"};
        args.insert(args.end(), options.begin(), options.end());
        // The port is storescp's positional argument, so it follows the options.
        args.push_back(std::to_string(port_));
        peer_ = std::make_unique<Peer>(args, peerLog());
        ASSERT_TRUE(peer_->started());
        // A started process may not have opened its port yet, and a routing sent too early would
        // fail for the wrong reason.
        ASSERT_TRUE(listening(port_)) << quarn::test::readFile(peerLog());
    }

    void start(nlohmann::json extra = nlohmann::json::object()) {
        nlohmann::json section = quickSection({{"ae_address", "127.0.0.1"}, {"ae_port", port_}});
        // Values in extra replace those of the same name in the quick section.
        section.update(extra);
        // The settings must be in the global document before the service is built and initialised,
        // since the constructor is given nothing but the temporary folder.
        quarn::conf::globalDoc().loadJson({{"services", {{"dicom-extrouting", section}}}});
        service_ = std::make_unique<ExternalRouting>(quarn::file::Path(temp()));
        ASSERT_NO_THROW(service_->init());
    }

    // The item text is "id|called AE title|uri"; the title may be empty, as in "8||ct".
    void push(const std::string& text) { sim_->control({{"cmd", "push"}, {"queue", "external"}, {"item", text}}); }

    /// The peer's "RECEIVED" lines, waiting up to 30 s for `count` of them.
    std::vector<std::string> receptions(std::size_t count) {
        std::vector<std::string> found;
        for (int i = 0; i < 1500; ++i) {
            // Each round reads the whole log again, so lines kept from the round before would
            // count twice.
            found.clear();
            std::istringstream log(quarn::test::readFile(peerLog()));
            for (std::string line; std::getline(log, line);)
                if (line.rfind("RECEIVED", 0) == 0) found.push_back(line);
            // More lines than asked for are returned too, so a caller's size check also catches
            // surplus deliveries. A count of 0 returns after one look, and a timeout returns what
            // was found.
            if (found.size() >= count) break;
            std::this_thread::sleep_for(20ms);
        }
        return found;
    }

    std::uint16_t port_ = 0;
    std::unique_ptr<Peer> peer_;
    std::unique_ptr<ExternalRouting> service_;
};

TEST_F(ExternalRoutingTest, DeliversWithTheRoutingsTitleThenConfirms) {
    startPeer();
    push("7|DEST|ct");
    // No title in this one, so the call has to go out with the fallback, seen at the peer as
    // ANY-SCP.
    push("8||ct");
    start();
    const auto confirmed = waitForLines("confirm_routing", 2);
    ASSERT_EQ(confirmed.size(), 2U);
    EXPECT_EQ(routingPart(confirmed[0]), "7");
    EXPECT_EQ(routingPart(confirmed[1]), "8");
    EXPECT_THAT(receptions(2), ::testing::ElementsAre("RECEIVED called=DEST calling=quarn",
                                                      "RECEIVED called=ANY-SCP calling=quarn"));
    // Ends the service before checking that something did not happen, so that no late report can
    // slip in after the check.
    service_.reset();
    EXPECT_TRUE(lines("failed_routing").empty());
    EXPECT_TRUE(fs::is_empty(temp()));
    std::vector<std::string> titles;
    for (const auto& r : capture_.records())
        if (r.message == "Successfully routed") titles.push_back(field(r, "ae_title").get<std::string>());
    // The log keeps the title as the cloud gave it: empty for the second routing, not the fallback
    // that was used.
    EXPECT_THAT(titles, ::testing::ElementsAre("DEST", ""));
}

struct RefusalCase {
    const char* name;
    std::vector<std::string> peerOptions;
    const char* reason; // a piece of the failure report
};

// Names the case in test listings.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

// The base is already a test fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class ExternalRefusalTest : public ExternalRoutingTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ExternalRefusalTest, FailsTwiceThenReportsNeverConfirms) {
    startPeer(GetParam().peerOptions);
    push("21|DEST|ct");
    push("22|DEST|ct");
    start();
    // A report goes out after the last attempt of a routing, so two reports mean that both
    // routings are finished.
    const auto failed = waitForLines("failed_routing", 2);
    service_.reset();
    ASSERT_EQ(failed.size(), 2U);
    // A report's routing part is the id, a dash and the reason.
    EXPECT_THAT(routingPart(failed[0]), StartsWith("21-"));
    EXPECT_THAT(routingPart(failed[0]), HasSubstr(GetParam().reason));
    EXPECT_THAT(routingPart(failed[1]), StartsWith("22-"));
    EXPECT_TRUE(lines("confirm_routing").empty());
    // Each attempt fetches the instance anew: two routings times two attempts make four.
    EXPECT_EQ(lines("fetch").size(), 4U) << "two attempts each";
    EXPECT_TRUE(fs::is_empty(temp()));

    // Strictly one at a time: no routing was fetched while the first one waited
    // for its retry.
    std::vector<std::string> order;
    const nlohmann::json reply = sim_->control({{"cmd", "received"}});
    for (const auto& r : reply["received"]) {
        const std::string verb = r.value("verb", "");
        // A request for work that got no item has an empty line and is skipped, because idle
        // polling says nothing about the order.
        if (verb == "external" && r.value("line", "").size() > 0) order.push_back(verb);
        if (verb == "fetch" || verb == "failed_routing") order.push_back(verb);
    }
    // The first four entries cover the first routing's whole life. Had the second been taken
    // during the wait, another "external" would stand before "failed_routing". The minimum keeps
    // the range valid when fewer entries arrived, so the comparison fails instead of reading past
    // the end.
    std::vector<std::string> head(order.begin(), order.begin() + std::min<std::size_t>(order.size(), 4));
    EXPECT_THAT(head, ::testing::ElementsAre("external", "fetch", "fetch", "failed_routing"));
}

// Three ways for the peer to fail. The extension "/nope/x" points the file into a folder that does
// not exist, so storescp cannot write it and answers 0xA700. The names become part of the test
// names, so they must stay alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Peers, ExternalRefusalTest,
    ::testing::Values(RefusalCase{"Refused", {"--refuse"}, "Association Rejected"},
                      RefusalCase{"OutOfResources", {"--filename-extension", "/nope/x"}, "0xa700"},
                      RefusalCase{"Aborted", {"--abort-after"}, "0006:"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExternalRoutingTest, HostileTitlesAreNeverUsed) {
    startPeer();
    // A backslash is not allowed in an AE title, since DICOM uses it to separate values.
    push("31|BAD\\AE|ct");
    push("32||ct");
    // The fallback is 23 characters long and an AE title may have 16. Routing 32 has no title of
    // its own, so it shows that the configured one is checked too.
    start({{"dest_ae_title_fallback", "FALLBACK-TITLE-TOO-LONG"}});
    const auto failed = waitForLines("failed_routing", 2);
    service_.reset();
    ASSERT_EQ(failed.size(), 2U);
    EXPECT_THAT(routingPart(failed[0]), StartsWith("31-Invalid destination AE title"));
    EXPECT_THAT(routingPart(failed[1]), StartsWith("32-Invalid destination AE title"));
    // The service is gone by now, so a single look at the log is enough.
    EXPECT_TRUE(receptions(0).empty());
}

TEST_F(ExternalRoutingTest, RoutingsThatCouldNotGoBackAreRefusedAndTheNextOneGoes) {
    startPeer();
    // The line break is in the id itself, so not even a failure report could name this routing.
    push("x\r\n|DEST|ct");
    // Here the uri holds a tab but the id is clean, so the refusal can be reported.
    push("43|DEST|c\tt");
    push("44|DEST|ct");
    start();
    // 44 was queued behind the two refused ones, so its confirmation shows that they did not block
    // the queue.
    ASSERT_EQ(waitForLines("confirm_routing", 1).size(), 1U);
    // The cloud hands the refused ones out again: they are not taken up.
    push("x\r\n|DEST|ct");
    push("43|DEST|c\tt");
    // Queued last on purpose: once 45 is confirmed, the repeated items before it have been
    // handled, and the counts below are final.
    push("45|DEST|ct");
    // Confirmations add up over the test, so 2 means 44 and 45 together.
    const auto confirmed = waitForLines("confirm_routing", 2);
    service_.reset();
    ASSERT_EQ(confirmed.size(), 2U);
    EXPECT_EQ(routingPart(confirmed[0]), "44");
    EXPECT_EQ(routingPart(confirmed[1]), "45");
    EXPECT_EQ(receptions(2).size(), 2U) << "one C-STORE each for 44 and 45, none for the refused";
    EXPECT_EQ(lines("fetch").size(), 2U);
    const auto failed = lines("failed_routing");
    ASSERT_EQ(failed.size(), 1U) << "43 is reported once; x\r\n cannot be";
    EXPECT_THAT(routingPart(failed[0]), StartsWith("43-The instance uri cannot be sent to the cloud service"));
    std::vector<std::string> refused;
    for (const auto& r : capture_.records())
        if (r.message == "Refusing item") refused.push_back(field(r, "id").get<std::string>());
    // Each id is logged once although each was handed out twice, so the second time passes without
    // another refusal.
    EXPECT_THAT(refused, ::testing::ElementsAre("x\r\n", "43"));
    EXPECT_TRUE(fs::is_empty(temp()));
}

/// The shared corpus script (FERROW_CORPUS_SCRIPT, else the one the build names).
fs::path corpusScript() {
    // A variable set to nothing gives an empty path, which does not exist, so the test below is
    // skipped and the default is not used.
    const char* set = std::getenv("FERROW_CORPUS_SCRIPT");
    return set != nullptr ? fs::path(set) : fs::path(FERROW_DEFAULT_CORPUS_SCRIPT);
}

TEST_F(ExternalRoutingTest, OrthancReceivesEveryCorpusFileItAccepts) {
    if (!fs::exists(corpusScript())) GTEST_SKIP() << "no corpus script at " << corpusScript();
    // The command goes through a shell, hence the quoting. The script gets the output folder as
    // its argument and puts the files in its "dicom" subfolder.
    const auto made = quarncom::test::run(quarncom::test::quote(corpusScript().string()) + " " +
                                          quarncom::test::quote((dir_.path() / "corpus").string()));
    ASSERT_EQ(made.status, 0) << made.out;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir_.path() / "corpus" / "dicom")) files.push_back(e.path());
    // Directory order is unspecified; sorting ties each file to the same id and uri on every run.
    std::sort(files.begin(), files.end());
    // Guards against a nearly empty corpus, which would let the counts below pass without showing
    // much.
    ASSERT_GT(files.size(), 20U);

    // Orthanc with nothing but a DICOM port and an HTTP port on loopback (in the
    // namespace there is nothing else), its storage in the test's folder.
    const std::uint16_t httpPort = quarn::test::freePort();
    const fs::path storage = dir_.path() / "orthanc";
    fs::create_directory(storage);
    // With DicomCheckCalledAet on, Orthanc turns away calls to any title but its own, so the
    // routings below must carry ORTHANC.
    const nlohmann::json config = {{"Name", "routing-test"},       {"StorageDirectory", storage.string()},
                                   {"IndexDirectory", storage.string()}, {"DicomAet", "ORTHANC"},
                                   {"DicomPort", port_},           {"HttpPort", httpPort},
                                   {"RemoteAccessAllowed", false}, {"AuthenticationEnabled", false},
                                   {"DicomCheckCalledAet", true},  {"Plugins", nlohmann::json::array()}};
    quarn::test::writeFile(dir_.path() / "orthanc.json", config.dump());
    peer_ = std::make_unique<Peer>(std::vector<std::string>{"Orthanc", (dir_.path() / "orthanc.json").string()},
                                   dir_.path() / "orthanc.log");
    ASSERT_TRUE(listening(port_) && listening(httpPort)) << quarn::test::readFile(dir_.path() / "orthanc.log");

    for (std::size_t i = 0; i < files.size(); ++i) {
        serve("f" + std::to_string(i), files[i]);
        // The first file gets id 100 and uri "f0", the next 101 and "f1". Everything is served and
        // queued before the service starts.
        push(std::to_string(100 + i) + "|ORTHANC|f" + std::to_string(i));
    }
    start();
    std::size_t confirmed = 0;
    std::size_t failed = 0;
    // Waits up to five minutes, 6000 rounds of 50 ms, and stops as soon as every file has been
    // either confirmed or reported as failed.
    for (int i = 0; i < 6000 && confirmed + failed < files.size(); ++i) {
        std::this_thread::sleep_for(50ms);
        confirmed = lines("confirm_routing").size();
        failed = lines("failed_routing").size();
    }
    service_.reset();
    EXPECT_EQ(confirmed + failed, files.size());
    // Up to three files may be turned down. The subtraction cannot wrap, as there are more than 20
    // files.
    EXPECT_GE(confirmed, files.size() - 3) << "Orthanc stores nearly every corpus file";
    const auto instances = quarncom::test::run("curl -s http://127.0.0.1:" + std::to_string(httpPort) + "/instances");
    ASSERT_EQ(instances.status, 0) << instances.out;
    // Parsing without exceptions turns bad output into a discarded value, so the next check fails
    // and prints the raw answer.
    const nlohmann::json stored = nlohmann::json::parse(instances.out, nullptr, false);
    ASSERT_TRUE(stored.is_array()) << instances.out;
    // Orthanc lists an instance once however often it arrives, so this also relies on the
    // confirmed files being distinct instances.
    EXPECT_EQ(stored.size(), confirmed) << "every confirmed routing is in Orthanc, and nothing else";
}

} // namespace
