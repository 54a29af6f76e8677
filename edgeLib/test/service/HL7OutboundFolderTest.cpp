// The outbound HL7 folder service against the simulated cloud: a message becomes
// <id>.hl7 byte for byte before it is confirmed; a failed confirmation delivers it
// again over the same file; ids that are no plain file name, hold a "|" or are
// too long for a file name are refused once when fetched, write nothing anywhere
// and are never confirmed; a batch size beyond 16 bits fails the poll clearly; a
// failing delivery is tried max_attempts times and dropped.
#include "edgeLib/service/Broker.h"
#include "edgeLib/service/hl7/Outbound.h"
#include "edgeLib/test/service/HL7OutboundFixture.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/test/support/fileContents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using edge::service::hl7::Outbound;
using edge::test::waitForOutbound;
using quarn::log::Level;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Every test stores this text under a different pushed id, so file names and confirmations come
// from the id and not from CTRL42 inside the message. The bare \r endings make any newline
// conversion show up in the byte comparison.
const std::string adtMessage = "MSH|^~\\&|CLOUD|FERROW|RIS|HOSP|20260101120000||ADT^A08|CTRL42|P|2.3\r"
                               "PID|1||123^^^HOSP||DOE^JANE\rPV1|1|O\r";

// Lists files and subfolders alike, one level deep. Directory iteration has no fixed order, so the
// names are sorted for ElementsAre; a missing folder throws.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().native());
    std::sort(names.begin(), names.end());
    return names;
}

class HL7OutboundFolderTest : public edge::test::HL7OutboundFixture {
protected:
    void TearDown() override {
        // The service is destroyed before the base teardown runs, so it cannot still be using the
        // fixture's state by then.
        service_.reset();
        HL7OutboundFixture::TearDown();
    }

    // Two levels below dir_, so an id such as "../x" would leave its file in dir_/site, where a
    // test can see it.
    fs::path out() const { return dir_ / "site" / "outbound"; }

    // Call this before start(), because init() reads the configuration. A default `extra` is JSON
    // null, which the first [] turns into an object; "path" is set last and replaces one given by
    // the caller.
    void configure(nlohmann::json extra = {}) {
        extra["path"] = out().native();
        HL7OutboundFixture::configure("hl7-outbound", extra);
    }

    // A fatal assertion in a helper ends only the helper, so a test carries on after a failed
    // init.
    void start() {
        service_ = std::make_unique<Outbound>();
        ASSERT_NO_THROW(service_->init());
    }

    std::unique_ptr<Outbound> service_;
};

TEST_F(HL7OutboundFolderTest, AMessageIsInPlaceWholeBeforeItIsConfirmed) {
    configure();
    push(42, adtMessage);
    start();
    ASSERT_TRUE(waitForOutbound([&] { return !logged("Successfully retrieved message").empty(); }));
    // The confirmation names the id, and the file was whole when it was sent.
    EXPECT_THAT(lines("confirm_hl7"), ElementsAre("outbound-confirm-HL7|sim-token|42"));
    EXPECT_EQ(quarn::test::readFile(out() / "42.hl7"), adtMessage);
    // The tmp subfolder itself stays; only its content has to be gone after a delivery.
    EXPECT_THAT(entries(out()), ElementsAre("42.hl7", "tmp"));
    EXPECT_TRUE(fs::is_empty(out() / "tmp"));
    // Only the bits for other users are checked: mode 0640 masked with 0007 gives 0 and passes,
    // 0644 gives 4 and fails.
    EXPECT_EQ(fs::status(out() / "42.hl7").permissions() & fs::perms::others_all, fs::perms::none);

    const auto done = logged("Successfully retrieved message");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].level, Level::Info);
    EXPECT_EQ(done[0].fields.at("id"), "42");
    EXPECT_EQ(done[0].fields.at("path"), (out() / "42.hl7").native());
    EXPECT_TRUE(done[0].fields.contains("duration"));
    // The poll asks for the configured count as eight hex digits.
    const auto polls = lines("outbound_hl7");
    ASSERT_FALSE(polls.empty());
    // 0x14 is 1 * 16 + 4 = 20, the count in effect when a test sets none of its own.
    EXPECT_EQ(polls[0], "outbound-HL7|sim-token|00000014");
}

TEST_F(HL7OutboundFolderTest, AFailedConfirmationDeliversAgainOverTheSameFile) {
    configure();
    // A stale temporary file of an earlier run, longer than the message.
    fs::create_directories(out() / "tmp");
    // The temporary name is the bare id. Writing over this file without truncating it would leave
    // x's after the message, and the comparison below would fail. The stream is a temporary
    // object, so the file is closed before the service starts.
    std::ofstream(out() / "tmp" / "7") << std::string(4096, 'x');
    // With a count of 1 only the first confirmation is answered NO; the retry gets through.
    sim_.control({{"cmd", "fault"}, {"verb", "confirm_hl7"}, {"reply", "NO"}, {"count", 1}});
    push("7", adtMessage);
    start();
    ASSERT_TRUE(waitForOutbound([&] { return !logged("Successfully retrieved message").empty(); }));
    EXPECT_EQ(logged("Failed to handle message 7 due to").size(), 1u);
    EXPECT_EQ(quarn::test::readFile(out() / "7.hl7"), adtMessage);
    EXPECT_TRUE(fs::is_empty(out() / "tmp"));
    // One line is expected although the first confirmation was answered NO.
    EXPECT_THAT(confirmations(), ElementsAre("outbound-confirm-HL7|sim-token|7"));
}

TEST_F(HL7OutboundFolderTest, IdsThatAreNoPlainFileNameWriteNothingAndAreNeverConfirmed) {
    // If a bad id were attempted after all, it would soon run out of its two attempts and show up
    // as "Removing message" below.
    configure({{"max_attempts", 2}});
    // The id with the NUL needs its explicit length of 3; built from the bare literal it would end
    // at the NUL and become the valid id "n".
    const std::vector<std::string> refused = {"../x", "a\\b",       "",         ".",
                                              "..",   "a/b",        "/etc/x",   "x\ny",
                                              std::string("n\0l", 3), "tab\there", "del\x7f"};
    for (const auto& id : refused) push(id, adtMessage);
    // The good id goes last: the test waits for its delivery and then expects all 11 refusals to
    // be logged already.
    push("ok-1", adtMessage);
    start();
    ASSERT_TRUE(waitForOutbound([&] { return !logged("Successfully retrieved message").empty(); }));
    // Each is refused once, as soon as it is fetched, and never attempted.
    const auto refusals = logged("Refusing item");
    EXPECT_EQ(refusals.size(), refused.size());
    for (const auto& r : refusals) {
        EXPECT_EQ(r.level, Level::Error);
        const std::string error = r.fields.at("error").dump();
        // Either of two checks may refuse an id, as a file name or as something to send back to
        // the cloud. The test does not fix which one applies to which id.
        const bool named = error.find("Refusing outbound message id as a file name") != std::string::npos ||
                           error.find("The outbound message id cannot be sent to the cloud service") != std::string::npos;
        EXPECT_TRUE(named) << error;
    }
    EXPECT_TRUE(logged("Removing message").empty());
    EXPECT_TRUE(logged("Failed to handle message").empty());
    EXPECT_EQ(logged("Handling message").size(), 1u) << "only ok-1 was attempted";
    // Only the good message arrived, and nothing was written beside or above the folder.
    EXPECT_THAT(entries(out()), ElementsAre("ok-1.hl7", "tmp"));
    EXPECT_TRUE(fs::is_empty(out() / "tmp"));
    EXPECT_THAT(entries(dir_ / "site"), ElementsAre("outbound"));
    // Joining a path with an absolute one drops the left side, so out() / "/etc/x.hl7" would be
    // "/etc/x.hl7" itself.
    EXPECT_FALSE(fs::exists("/etc/x.hl7"));
    EXPECT_THAT(confirmations(), ElementsAre("outbound-confirm-HL7|sim-token|ok-1"));
}

TEST_F(HL7OutboundFolderTest, IdsThatCouldNeverBeConfirmedOrStoredAreRefusedOnceWhenFetched) {
    configure();
    // A "|" cannot go back on the confirmation line; "<id>.hl7" of more than 251
    // bytes is no file name.
    const std::vector<std::string> refused = {"a|b", "|", std::string(252, 'l'), std::string(255, 'm'),
                                              std::string(300, 'n')};
    // 251 bytes plus the 4 of ".hl7" make 255, the usual Linux limit for a file name; 252 would
    // make 256.
    const std::string longest(251, 'k');
    for (const auto& id : refused) push(id, adtMessage);
    push(longest, adtMessage);
    start();
    ASSERT_TRUE(waitForOutbound([&] { return confirmations().size() == 1; }));
    // The cloud hands them out again: nothing changes.
    for (const auto& id : refused) push(id, adtMessage);
    // Pushed behind the repeated ids, so its confirmation marks the point where they should have
    // been passed over again.
    push("ok-2", adtMessage);
    ASSERT_TRUE(waitForOutbound([&] { return confirmations().size() == 2; }));
    // The service is gone before the counts are taken, so no further poll can change them.
    service_.reset();

    EXPECT_THAT(confirmations(), ElementsAre("outbound-confirm-HL7|sim-token|" + longest,
                                             "outbound-confirm-HL7|sim-token|ok-2"));
    EXPECT_THAT(entries(out()), ElementsAre(longest + ".hl7", "ok-2.hl7", "tmp"));
    EXPECT_TRUE(fs::is_empty(out() / "tmp")) << "no temporary file was left";
    const auto refusals = logged("Refusing item");
    // Five ids were pushed twice, yet five records are expected and not ten: a running service
    // reports a refused id only once.
    ASSERT_EQ(refusals.size(), refused.size()) << "one record each";
    for (std::size_t i = 0; i < refused.size(); ++i) {
        EXPECT_EQ(refusals[i].level, Level::Error);
        EXPECT_EQ(refusals[i].fields.at("id"), refused[i]);
    }
    // dump() gives JSON text, where a quote inside a string is escaped, so the raw string has to
    // contain the backslashes.
    EXPECT_THAT(refusals[0].fields.at("error").dump(),
                HasSubstr(R"(The outbound message id cannot be sent to the cloud service: it holds a \"|\")"));
    EXPECT_THAT(refusals[2].fields.at("error").dump(), HasSubstr("it is 252 bytes long, at most 251 fit"));
    EXPECT_EQ(logged("Handling message").size(), 2u) << "only the two good ones were attempted";
    EXPECT_TRUE(logged("Failed to handle message").empty());
}

TEST_F(HL7OutboundFolderTest, FileNamesOfIds) {
    EXPECT_EQ(Outbound::fileNameOf("42"), "42.hl7");
    EXPECT_EQ(Outbound::fileNameOf("a.b-c_d"), "a.b-c_d.hl7");
    // Only the exact names "." and ".." are refused; leading dots are fine when something follows.
    EXPECT_EQ(Outbound::fileNameOf("...x"), "...x.hl7");
    // In UTF-8 this letter is two bytes above 0x7f, negative where char is signed. A control
    // character check comparing plain char with 0x20 would wrongly refuse it.
    EXPECT_EQ(Outbound::fileNameOf("ü"), "ü.hl7");
    EXPECT_EQ(Outbound::fileNameOf(std::string(251, 'x')), std::string(251, 'x') + ".hl7");
    for (const std::string& id : {std::string(252, 'x'), std::string(255, 'x'), std::string(256, 'x')}) {
        try {
            (void)Outbound::fileNameOf(id);
            ADD_FAILURE() << "accepted an id of " << id.size() << " bytes";
        } catch (const quarn::Error& e) {
            EXPECT_TRUE(e.is(quarn::error::Code::InvalidParam)) << e.what();
        }
    }
    for (const char* id : {"", ".", "..", "../x", "a\\b", "a/b", "\x01", "x\r"}) {
        try {
            (void)Outbound::fileNameOf(id);
            ADD_FAILURE() << "accepted '" << id << "'";
        } catch (const quarn::Error& e) {
            EXPECT_TRUE(e.is(quarn::error::Code::InvalidParam)) << e.what();
        }
    }
}

TEST_F(HL7OutboundFolderTest, ABatchSizeBeyondSixteenBitsFailsThePollClearly) {
    // 65536 is 0x10000, one more than 16 bits hold. start() still has to succeed, since the error
    // belongs to the poll and not to init().
    configure({{"num_messages_batch_request", 65536}});
    push(1, adtMessage);
    start();
    ASSERT_TRUE(waitForOutbound([&] { return !logged("Checking for new items failed").empty(); }));
    const auto failed = logged("Checking for new items failed");
    EXPECT_EQ(failed[0].level, Level::Warn);
    EXPECT_THAT(failed[0].fields.at("err").dump(), HasSubstr("services.hl7-outbound.num_messages_batch_request"));
    EXPECT_THAT(failed[0].fields.at("err").dump(), HasSubstr("65536"));
    // Polling is stopped first, so the absence of a request and of a file is final when checked.
    service_->deinit();
    EXPECT_TRUE(lines("outbound_hl7").empty());
    EXPECT_FALSE(fs::exists(out() / "1.hl7"));

    // The largest count that fits is asked for as it is.
    service_.reset();
    // Message 1 was never fetched, so it still waits in the cloud and the new service delivers it
    // without another push.
    configure({{"num_messages_batch_request", 65535}});
    start();
    ASSERT_TRUE(waitForOutbound([&] { return !logged("Successfully retrieved message").empty(); }));
    EXPECT_EQ(lines("outbound_hl7").at(0), "outbound-HL7|sim-token|0000ffff");
}

TEST_F(HL7OutboundFolderTest, AnUnwritableFolderFailsEveryAttemptAndDropsTheMessageUnconfirmed) {
    configure({{"max_attempts", 3}});
    fs::create_directories(out() / "tmp");
    start();
    // The temporary name is taken by a folder: no attempt can write the message.
    fs::create_directories(out() / "tmp" / "9" / "inside");
    // Pushed only now that the obstacle is in place, or an early attempt could succeed. The inner
    // folder keeps tmp/9 from being empty, so a plain remove would fail too.
    push(9, adtMessage);
    ASSERT_TRUE(waitForOutbound([&] { return !logged("Removing message").empty(); }));
    // Of three attempts the first two log this line; the third logs the removal instead.
    EXPECT_EQ(logged("Failed to handle message 9 due to").size(), 2u);
    const auto removed = logged("Removing message");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_THAT(removed[0].message, HasSubstr("Removing message 9 after 3 failed attempts, due to"));
    EXPECT_FALSE(fs::exists(out() / "9.hl7"));
    EXPECT_TRUE(confirmations().empty());
}

TEST_F(HL7OutboundFolderTest, InitNeedsAPath) {
    // Loaded directly, because the fixture's configure() would always add a path.
    quarn::conf::globalDoc().loadJson({{"services", {{"hl7-outbound", {{"min_check_interval", "1s"}}}}}});
    Outbound service;
    try {
        service.init();
        ADD_FAILURE() << "init without a path succeeded";
    } catch (const quarn::Error& e) {
        EXPECT_TRUE(e.is(quarn::error::Code::NotFound)) << e.what();
    }
    // deinit() has to cope with a service whose init() threw.
    service.deinit();
}

TEST(HL7OutboundServices, TheBrokerMakesTheFolderService) {
    const auto instance = edge::service::createInstance("hl7-outbound");
    ASSERT_NE(instance, nullptr);
    // A non-null instance is not enough: the cast shows that the name maps to this class and not
    // to another service.
    EXPECT_NE(dynamic_cast<Outbound*>(instance.get()), nullptr);
}

} // namespace
