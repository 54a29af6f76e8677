// The outbound HL7 MLLP client against the simulated cloud and two peers: the
// loopback MLLP listener of the shared test data (python3-hl7), and a scripted
// peer whose acknowledgements a test crafts. A message arrives once over one
// kept connection and is confirmed only after its AA; AE is tried max_attempts
// times, then dropped unconfirmed; an acknowledgement for another control id,
// in CR LF, AR or a commit error fails, and one that cannot be read or is for
// another message ends the connection; an extra acknowledgement waiting on the
// kept connection ends it before the next send and confirms nothing; a message
// repeating a control id already sent there goes on a new connection, so a late
// duplicate acknowledgement confirms nothing either; a commit acknowledgement is
// followed by the application's answer; a peer that closes after each ACK is
// reconnected; a message without MSH-10, or whose id could not go back on the
// confirmation line, never reaches the peer; a silent peer fails the attempt
// after two tries; a peer down at start is reached later.
#include "edgeLib/service/Broker.h"
#include "edgeLib/service/hl7/OutboundTCP.h"
#include "edgeLib/test/service/HL7OutboundFixture.h"
#include "edgeLib/test/service/MllpPeer.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/test/support/TempFolder.h"
#include "quarnLib/test/support/fileContents.h"
#include "quarnLib/test/support/freePort.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace {

using edge::service::hl7::OutboundTCP;
using edge::test::waitForOutbound;
using edge::test::MllpPeer;
using quarn::log::Level;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

/// An ADT message with the control id `controlId`.
std::string adt(const std::string& controlId) {
    return "MSH|^~\\&|CLOUD|FERROW|RIS|HOSP|20260101120000||ADT^A08|" + controlId +
           "|P|2.3\rPID|1||123^^^HOSP||DOE^JANE\rPV1|1|O";
}

/// The shared test data's MLLP listener (FERROW_SHARED_TESTDATA names another folder).
fs::path listenerScript() {
    if (const char* set = std::getenv("FERROW_SHARED_TESTDATA")) return fs::path(set) / "mllp-ack-listener.py";
#ifdef FERROW_SHARED_TESTDATA_DEFAULT
    return fs::path(FERROW_SHARED_TESTDATA_DEFAULT) / "mllp-ack-listener.py";
#else
    return {};
#endif
}

/// The shared test data's MLLP listener on 127.0.0.1, saving each message in `out`.
class AckListener {
public:
    AckListener(std::uint16_t port, const fs::path& out, const std::string& mode) {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        // The test program blocks the stop signals for its signal thread; the
        // listener must see SIGTERM.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        const std::vector<std::string> args = {"/usr/bin/python3", listenerScript().native(), std::to_string(port),
                                               out.native(), mode};
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(pipeFds[1]);
        out_ = ::fdopen(pipeFds[0], "r");
        char line[256] = {};
        // It prints "listening ..." once its socket is bound.
        ready_ = pid_ > 0 && out_ != nullptr && std::fgets(line, sizeof line, out_) != nullptr &&
                 std::string(line).starts_with("listening");
    }
    ~AckListener() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (out_ != nullptr) std::fclose(out_);
    }
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
    bool ready_ = false;
};

/// The messages the listener saved, in arrival order (its HL7 library writes a
/// message back with a final CR, which is taken off here).
std::vector<std::string> saved(const fs::path& out) {
    std::vector<fs::path> files;
    if (fs::exists(out))
        for (const auto& e : fs::directory_iterator(out)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<std::string> texts;
    for (const auto& f : files) {
        std::string text = quarn::test::readFile(f);
        if (text.ends_with('\r')) text.pop_back();
        texts.push_back(std::move(text));
    }
    return texts;
}

class HL7OutboundTCPTest : public edge::test::HL7OutboundFixture {
protected:
    void TearDown() override {
        service_.reset();
        HL7OutboundFixture::TearDown();
    }

    void configure(std::uint16_t port, nlohmann::json extra = {}, const nlohmann::json& others = {}) {
        extra["address"] = "127.0.0.1";
        extra["port"] = port;
        HL7OutboundFixture::configure("hl7-outbound-tcp", extra, others);
    }

    void start() {
        service_ = std::make_unique<OutboundTCP>();
        ASSERT_NO_THROW(service_->init());
    }

    /// Skips the test when the shared listener or its interpreter's HL7 package is absent.
    void needListener() {
        if (listenerScript().empty() || !fs::exists(listenerScript()))
            GTEST_SKIP() << "no MLLP listener at '" << listenerScript().native()
                         << "' (../shared/testdata; FERROW_SHARED_TESTDATA names another folder)";
        if (std::system("/usr/bin/python3 -c 'import hl7.mllp' >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "/usr/bin/python3 has no hl7 package (python3-hl7)";
    }

    /// The messages delivered or given up so far.
    std::size_t handled() const {
        return logged("Successfully retrieved message").size() + logged("Removing message").size();
    }

    std::unique_ptr<OutboundTCP> service_;
};

/// An AA for every message's own control id.
MllpPeer::Answer acceptAll(const std::string& message, int) { return {MllpPeer::ack("AA", MllpPeer::msh10(message))}; }

TEST_F(HL7OutboundTCPTest, ListenerGetsEachMessageOnceAndEachIsConfirmedAfterItsAA) {
    needListener();
    if (IsSkipped()) return; // the skip above only left the helper
    const std::uint16_t port = quarn::test::freePort();
    AckListener listener(port, dir_ / "peer", "AA");
    ASSERT_TRUE(listener.ready());
    configure(port);
    const std::vector<std::string> ids = {"1", "2", "3"};
    for (const auto& id : ids) push(id, adt("CTRL" + id));
    start();
    ASSERT_TRUE(waitForOutbound([&] { return loggedCount("Successfully retrieved message", 3); }));
    EXPECT_EQ(logged("Successfully established a test connection").size(), 1u);
    EXPECT_THAT(saved(dir_ / "peer"), ElementsAre(adt("CTRL1"), adt("CTRL2"), adt("CTRL3")));
    EXPECT_THAT(confirmations(), ElementsAre("outbound-confirm-HL7|sim-token|1", "outbound-confirm-HL7|sim-token|2",
                                             "outbound-confirm-HL7|sim-token|3"));
    // Nothing failed, so the first connection carried every message.
    EXPECT_TRUE(logged("Failed to send HL7 message").empty());
    const auto matched = logged("ACK message control id matches");
    ASSERT_EQ(matched.size(), 3u);
    EXPECT_EQ(matched[0].fields.at("id"), "CTRL1");
}

TEST_F(HL7OutboundTCPTest, ListenerAnsweringAEGetsMaxAttemptsSendsAndNoConfirmation) {
    needListener();
    if (IsSkipped()) return; // the skip above only left the helper
    const std::uint16_t port = quarn::test::freePort();
    AckListener listener(port, dir_ / "peer", "AE");
    ASSERT_TRUE(listener.ready());
    configure(port, {{"max_attempts", 3}});
    push(5, adt("CTRL5"));
    start();
    ASSERT_TRUE(waitForOutbound([&] { return loggedCount("Removing message", 1); }));
    const auto removed = logged("Removing message");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].level, Level::Warn);
    EXPECT_THAT(removed[0].message, HasSubstr("Removing message 5 after 3 failed attempts, due to"));
    EXPECT_THAT(removed[0].message, HasSubstr("ACK message has ackCode='AE'"));
    EXPECT_EQ(logged("Failed to handle message 5 due to").size(), 2u);
    // One send per attempt over the kept connection.
    EXPECT_THAT(saved(dir_ / "peer"), ElementsAre(adt("CTRL5"), adt("CTRL5"), adt("CTRL5")));
    EXPECT_TRUE(logged("Failed to send HL7 message").empty());
    EXPECT_TRUE(confirmations().empty());
}

TEST_F(HL7OutboundTCPTest, MessagesTravelOverOneKeptConnection) {
    MllpPeer peer(acceptAll);
    // The cloud's record of each confirmation shows how it ended well after the
    // service has its answer and logged it, as on a loaded machine.
    sim_.control({{"cmd", "fault"}, {"verb", "confirm_hl7"}, {"record_delay_ms", 300}});
    configure(peer.port());
    for (const char* id : {"a", "b", "c"}) push(id, adt(std::string("C-") + id));
    start();
    ASSERT_TRUE(waitForOutbound([&] { return loggedCount("Successfully retrieved message", 3); }));
    EXPECT_EQ(peer.connections(), 1);
    const auto received = peer.received();
    ASSERT_EQ(received.size(), 3u);
    for (std::size_t i = 0; i < received.size(); ++i) {
        EXPECT_EQ(received[i].connection, 1);
        EXPECT_EQ(received[i].message, adt(std::string("C-") + "abc"[i]));
    }
    EXPECT_EQ(confirmations().size(), 3u);
}

TEST_F(HL7OutboundTCPTest, AcknowledgementsThatDoNotAcceptThisMessageFailIt) {
    // The reply to each message, by its control id.
    const std::map<std::string, std::string> replies = {
        {"OTHER-ID", MllpPeer::ack("AA", "SOMEONE-ELSE")},
        {"PREFIX", MllpPeer::ack("AA", "PREFIX-AND-MORE")},
        {"CRLF", MllpPeer::frame("MSH|^~\\&|PEER|SITE|||20260101||ACK|P1|P|2.3.1\r\nMSA|AA|CRLF\r\n")},
        {"REJECT", MllpPeer::ack("AR", "REJECT")},
        {"COMMIT", MllpPeer::ack("CE", "COMMIT")},
        {"NO-MSA", MllpPeer::frame("MSH|^~\\&|PEER|SITE|||20260101||ACK|P1|P|2.3.1\r")},
        {"GOOD", MllpPeer::ack("AA", "GOOD")},
    };
    MllpPeer peer(
        [&](const std::string& message, int) { return MllpPeer::Answer{replies.at(MllpPeer::msh10(message))}; });
    configure(peer.port(), {{"max_attempts", 1}});
    for (const auto& [controlId, reply] : replies) push(controlId, adt(controlId));
    start();
    ASSERT_TRUE(waitForOutbound([&] { return loggedCount("Removing message", replies.size() - 1); }));
    ASSERT_TRUE(waitForOutbound([&] { return loggedCount("Successfully retrieved message", 1); }));
    const std::map<std::string, std::string> why = {
        {"OTHER-ID", "ACK message is for message control id='SOMEONE-ELSE' expected='OTHER-ID'"},
        {"PREFIX", "ACK message is for message control id='PREFIX-AND-MORE' expected='PREFIX'"},
        {"CRLF", "no corresponding segment"},
        {"REJECT", "ACK message has ackCode='AR'"},
        {"COMMIT", "ACK message has ackCode='CE'"},
        {"NO-MSA", "no corresponding segment"},
    };
    for (const auto& [id, text] : why) {
        const auto removed = logged("Removing message " + id + " after 1 failed attempts");
        ASSERT_EQ(removed.size(), 1u) << id;
        EXPECT_THAT(removed[0].message, HasSubstr(text)) << id;
    }
    // A negative answer for the message keeps the connection; one that cannot be
    // read, or is for another message, ends it and the next message connects
    // afresh. Only the accepted message is confirmed.
    const std::set<std::string> dropping = {"OTHER-ID", "PREFIX", "CRLF", "NO-MSA"};
    const auto received = peer.received();
    ASSERT_EQ(received.size(), replies.size());
    EXPECT_EQ(received[0].connection, 1);
    for (std::size_t i = 1; i < received.size(); ++i) {
        const std::string before = MllpPeer::msh10(received[i - 1].message);
        EXPECT_EQ(received[i].connection, received[i - 1].connection + (dropping.contains(before) ? 1 : 0))
            << "after " << before;
    }
    EXPECT_EQ(peer.connections(), 1 + static_cast<int>(dropping.size()));
    EXPECT_TRUE(logged("Failed to send HL7 message").empty());
    EXPECT_THAT(confirmations(), ElementsAre("outbound-confirm-HL7|sim-token|GOOD"));
}

TEST_F(HL7OutboundTCPTest, AnExtraAcknowledgementOnTheKeptConnectionConfirmsNothing) {
    // The first DUP1 is answered twice; a later message with the same control id
    // is refused. The extra AA must not stand for it, nor for the ones after.
    std::atomic<int> dupSeen{0};
    MllpPeer peer([&](const std::string& message, int) {
        const std::string id = MllpPeer::msh10(message);
        if (id != "DUP1") return MllpPeer::Answer{MllpPeer::ack("AA", id)};
        if (dupSeen++ == 0) return MllpPeer::Answer{MllpPeer::ack("AA", id) + MllpPeer::ack("AA", id)};
        return MllpPeer::Answer{MllpPeer::ack("AE", id)};
    });
    configure(peer.port(), {{"max_attempts", 1}});
    push(1, adt("DUP1"));
    push(2, adt("DUP1"));
    for (const char* id : {"3", "4", "5"}) push(id, adt(std::string("NEXT") + id));
    start();
    ASSERT_TRUE(waitForOutbound([&] { return handled() >= 5; }));
    const auto removed = logged("Removing message");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_THAT(removed[0].message, HasSubstr("Removing message 2 after 1 failed attempts"));
    EXPECT_THAT(removed[0].message, HasSubstr("ACK message has ackCode='AE'"));
    EXPECT_THAT(confirmations(),
                ElementsAre("outbound-confirm-HL7|sim-token|1", "outbound-confirm-HL7|sim-token|3",
                            "outbound-confirm-HL7|sim-token|4", "outbound-confirm-HL7|sim-token|5"));
    // The waiting AA ended the kept connection before the second DUP1 was
    // written; every message reached the peer once.
    const auto failed = logged("Failed to send HL7 message");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_THAT(failed[0].fields.at("err").dump(), HasSubstr("unread bytes wait on the connection"));
    const auto received = peer.received();
    ASSERT_EQ(received.size(), 5u);
    EXPECT_EQ(received[0].connection, 1);
    for (std::size_t i = 1; i < received.size(); ++i) EXPECT_EQ(received[i].connection, 2) << i;
}

TEST_F(HL7OutboundTCPTest, ALateDuplicateAcknowledgementConfirmsNoLaterMessageWithTheSameControlId) {
    // The peer accepts the first DUP1 and refuses everything after it. Its second
    // AA for the first DUP1 comes late: only once a further message has reached
    // it on the first connection, so after the client's check for waiting bytes
    // and before the refusal. The second DUP1 must go on a new connection, where
    // that late AA cannot stand for it.
    std::atomic<int> seen{0};
    MllpPeer peer([&](const std::string& message, int connection) {
        const std::string id = MllpPeer::msh10(message);
        if (seen++ == 0) return MllpPeer::Answer{MllpPeer::ack("AA", id)};
        const std::string refusal = MllpPeer::ack("AE", id);
        return MllpPeer::Answer{connection == 1 ? MllpPeer::ack("AA", "DUP1") + refusal : refusal};
    });
    configure(peer.port(), {{"max_attempts", 1}});
    push(1, adt("DUP1"));
    push(2, adt("DUP1"));
    start();
    ASSERT_TRUE(waitForOutbound([&] { return handled() >= 2; }));
    EXPECT_THAT(confirmations(), ElementsAre("outbound-confirm-HL7|sim-token|1"));
    const auto removed = logged("Removing message");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_THAT(removed[0].message, HasSubstr("Removing message 2 after 1 failed attempts"));
    EXPECT_THAT(removed[0].message, HasSubstr("ACK message has ackCode='AE'"));
    // Going on a new connection is no failed try.
    EXPECT_TRUE(logged("Failed to send HL7 message").empty());
    const auto received = peer.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].connection, 1);
    EXPECT_EQ(received[1].connection, 2);
}

TEST_F(HL7OutboundTCPTest, ACommitAcknowledgementIsFollowedByTheApplicationsAnswer) {
    // CA for each message, then the application's answer in a frame of its own.
    MllpPeer peer([](const std::string& message, int) {
        const std::string id = MllpPeer::msh10(message);
        return MllpPeer::Answer{MllpPeer::ack("CA", id) + MllpPeer::ack(id == "REFUSED" ? "AE" : "AA", id)};
    });
    configure(peer.port(), {{"max_attempts", 1}});
    const std::vector<std::string> ids = {"C1", "C2", "REFUSED", "C3", "C4", "C5", "C6"};
    for (const auto& id : ids) push(id, adt(id));
    start();
    ASSERT_TRUE(waitForOutbound([&] { return handled() >= ids.size(); }));
    ASSERT_EQ(logged("Removing message").size(), 1u);
    EXPECT_THAT(logged("Removing message")[0].message,
                HasSubstr("Removing message REFUSED after 1 failed attempts, due to"));
    EXPECT_THAT(logged("Removing message")[0].message, HasSubstr("ACK message has ackCode='AE'"));
    EXPECT_EQ(confirmations().size(), 6u);
    // One frame per message, all over the kept connection.
    const auto received = peer.received();
    ASSERT_EQ(received.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(received[i].message, adt(ids[i]));
        EXPECT_EQ(received[i].connection, 1);
    }
    EXPECT_TRUE(logged("Failed to send HL7 message").empty());
    EXPECT_EQ(logged("Received ACK message").size(), 2 * ids.size());
}

TEST_F(HL7OutboundTCPTest, APeerThatClosesAfterEachAckIsReconnected) {
    MllpPeer peer([](const std::string& message, int) {
        return MllpPeer::Answer{MllpPeer::ack("AA", MllpPeer::msh10(message)), true};
    });
    configure(peer.port(), {{"max_attempts", 1}});
    push(1, adt("ONE"));
    push(2, adt("TWO"));
    start();
    ASSERT_TRUE(waitForOutbound([&] { return loggedCount("Successfully retrieved message", 2); }));
    // The second message's first try meets the closed connection; its second try connects anew.
    const auto failed = logged("Failed to send HL7 message");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].fields.at("attempt"), 1);
    EXPECT_EQ(failed[0].fields.at("max"), 2);
    EXPECT_EQ(peer.connections(), 2);
    const auto received = peer.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].message, adt("ONE"));
    EXPECT_EQ(received[1].message, adt("TWO"));
    EXPECT_EQ(received[1].connection, 2);
    EXPECT_TRUE(logged("Removing message").empty());
    EXPECT_EQ(confirmations().size(), 2u);
}

TEST_F(HL7OutboundTCPTest, AMessageWithoutControlIdNeverReachesThePeer) {
    MllpPeer peer(acceptAll);
    configure(peer.port(), {{"max_attempts", 1}});
    push("short", "MSH|^~\\&|CLOUD|FERROW|RIS\rPID|1");
    push("none", "");
    push("good", adt("GOOD"));
    start();
    ASSERT_TRUE(waitForOutbound([&] { return loggedCount("Removing message", 2); }));
    ASSERT_TRUE(waitForOutbound([&] { return loggedCount("Successfully retrieved message", 1); }));
    EXPECT_THAT(logged("Removing message short")[0].message, HasSubstr("requested field"));
    EXPECT_THAT(logged("Removing message none")[0].message, HasSubstr("the message has no segments"));
    const auto received = peer.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].message, adt("GOOD"));
    EXPECT_THAT(confirmations(), ElementsAre("outbound-confirm-HL7|sim-token|good"));
}

TEST_F(HL7OutboundTCPTest, AMessageWhoseIdCouldNotBeConfirmedNeverReachesThePeer) {
    MllpPeer peer(acceptAll);
    configure(peer.port());
    push("a|b", adt("PIPE"));
    push("cr\r\n", adt("CRLF"));
    push("good-1", adt("GOOD1"));
    start();
    ASSERT_TRUE(waitForOutbound([&] { return confirmations().size() == 1; }));
    // Handed out again by the cloud: still never sent.
    push("a|b", adt("PIPE"));
    push("good-2", adt("GOOD2"));
    ASSERT_TRUE(waitForOutbound([&] { return confirmations().size() == 2; }));
    service_.reset();
    const auto received = peer.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].message, adt("GOOD1"));
    EXPECT_EQ(received[1].message, adt("GOOD2"));
    const auto refused = logged("Refusing item");
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].level, Level::Error);
    EXPECT_EQ(refused[0].fields.at("id"), "a|b");
    EXPECT_EQ(refused[1].fields.at("id"), "cr\r\n");
    EXPECT_THAT(refused[1].fields.at("error").dump(), HasSubstr("it holds a control character"));
}

TEST_F(HL7OutboundTCPTest, APeerThatNeverAnswersFailsTheAttemptAfterTwoTries) {
    MllpPeer peer([](const std::string&, int) { return MllpPeer::Answer{}; });
    configure(peer.port(), {{"max_attempts", 1}}, {{"net", {{"timeouts", {{"read", "1s"}}}}}});
    push(3, adt("SILENT"));
    start();
    ASSERT_TRUE(waitForOutbound([&] { return loggedCount("Removing message", 1); }));
    EXPECT_EQ(logged("Failed to send HL7 message").size(), 2u);
    EXPECT_EQ(peer.connections(), 2);
    EXPECT_EQ(peer.received().size(), 2u);
    EXPECT_TRUE(confirmations().empty());
}

TEST_F(HL7OutboundTCPTest, APeerDownAtStartIsReachedOnceItIsUp) {
    const std::uint16_t port = quarn::test::freePort();
    configure(port);
    start();
    const auto failedTest = logged("Failed connection test");
    ASSERT_EQ(failedTest.size(), 1u);
    EXPECT_EQ(failedTest[0].level, Level::Warn);
    EXPECT_EQ(failedTest[0].fields.at("uri"), "127.0.0.1:" + std::to_string(port));
    MllpPeer peer(acceptAll, port);
    push(8, adt("LATER"));
    ASSERT_TRUE(waitForOutbound([&] { return loggedCount("Successfully retrieved message", 1); }));
    EXPECT_EQ(peer.received().size(), 1u);
    EXPECT_THAT(confirmations(), ElementsAre("outbound-confirm-HL7|sim-token|8"));
}

TEST_F(HL7OutboundTCPTest, InitNeedsThePeer) {
    quarn::conf::globalDoc().loadJson({{"services", {{"hl7-outbound-tcp", {{"port", 2575}}}}}});
    OutboundTCP service;
    try {
        service.init();
        ADD_FAILURE() << "init without an address succeeded";
    } catch (const quarn::Error& e) {
        EXPECT_TRUE(e.is(quarn::error::Code::NotFound)) << e.what();
    }
    service.deinit();
}

TEST(HL7OutboundServices, TheBrokerMakesTheClientService) {
    const auto instance = edge::service::createInstance("hl7-outbound-tcp");
    ASSERT_NE(instance, nullptr);
    EXPECT_NE(dynamic_cast<OutboundTCP*>(instance.get()), nullptr);
}

} // namespace
