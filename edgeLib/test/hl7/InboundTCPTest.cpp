// The MLLP listener against the simulated cloud service: messages sent with
// mllp_send (python3-hl7) and over raw sockets are forwarded byte for byte and
// answered with framed ACKs (AA, AE, AR) as their control id and the cloud's
// answer call for; broken streams (wrong first byte, no end block, oversized
// frames, block bytes inside, huge segments) never crash it nor draw an ACK
// with a control character nor a separator of the ACK's; a seventh connection
// waits for a worker and is closed; senders trickling a frame byte by byte are
// cut at its time; a long connection is not cut by the total it carried; a
// server_threads that would wrap the pool's size fails the start; an idle
// listener, whose accept waits end again and again with no client, writes
// nothing.

#include "edgeLib/hl7/Message.h"
#include "edgeLib/service/hl7/InboundTCP.h"
#include "edgeLib/test/hl7/HL7CloudTest.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/log/Options.h"

#include "quarnLib/string/fromString.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/freePort.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace hl7_inbound_tcp_test {

using edge::service::hl7::InboundTCP;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string framed(const std::string& message) { return "\x0b" + message + "\x1c\r"; }

/// A message with control id `id`, and a PID segment.
std::string hl7Message(const std::string& id, const std::string& tail = "PID|1||42") {
    return "MSH|^~\\&|LAB|HOSP|RIS|SITE|20240102101500||ADT^A01|" + id + "|P|2.3\r" + tail + "\r";
}

/// The ACKs of `replies` (framed, back to back), each checked for its framing;
/// a reply that is not whole frames is a test failure.
std::vector<std::string> acksIn(std::string replies) {
    std::vector<std::string> acks;
    while (!replies.empty()) {
        const std::size_t end = replies.find("\x1c\r");
        if (replies.front() != '\x0b' || end == std::string::npos) {
            ADD_FAILURE() << "not a frame: " << testing::PrintToString(replies);
            break;
        }
        acks.push_back(replies.substr(1, end - 1));
        replies.erase(0, end + 2);
    }
    return acks;
}

/// MSA-1 and MSA-2 of an ACK, after checking that it holds no control character
/// other than its two segment ends.
std::pair<std::string, std::string> answerOf(const std::string& ack) {
    int crs = 0;
    for (const char c : ack) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r') ++crs;
        else EXPECT_TRUE(byte >= 0x20 && byte != 0x7f) << "control byte " << int(byte) << " in the ACK";
    }
    EXPECT_EQ(crs, 2) << testing::PrintToString(ack);
    const auto message = quarn::fromString<edge::hl7::Message>(ack);
    const auto code = message.getField("MSA", 1);
    const auto id = message.getField("MSA", 2);
    if (!code.hasValue() || !id.hasValue()) {
        ADD_FAILURE() << "no MSA in " << testing::PrintToString(ack);
        return {};
    }
    return {std::string(*code), std::string(*id)};
}

/// A raw client: sends bytes, then reads what comes back until the listener
/// closes the connection (or `wait` passes).
class RawClient {
public:
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "cannot connect";
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    /// Sends everything; false when the listener closed first.
    bool send(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

    /// Reads until `want` bytes came, the listener closed, or `wait` passed.
    std::string read(std::size_t want = std::string::npos, std::chrono::milliseconds wait = 60s) {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + wait;
        closed_ = false;
        while (got.size() < want) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
    /// Reads until `count` whole ACK frames came (or the connection ended).
    std::vector<std::string> readAcks(std::size_t count) {
        std::string got;
        const auto ends = [&got] {
            std::size_t n = 0;
            for (std::size_t at = 0; (at = got.find("\x1c\r", at)) != std::string::npos; at += 2) ++n;
            return n;
        };
        while (ends() < count) {
            const std::string more = read(1);
            if (more.empty()) break;
            got += more;
        }
        return acksIn(got);
    }
    /// Whether the last read ended because the listener closed.
    bool closed() const { return closed_; }

private:
    int fd_ = -1;
    bool closed_ = false;
};

struct Ran {
    int status = -1;
    std::string out;
};

/// A command line's exit status and standard output.
Ran runCommand(const std::string& command) {
    Ran ran;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return ran;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) ran.out.append(buffer, n);
    const int status = ::pclose(pipe);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

class InboundTCPTest : public edge::test::HL7CloudTest {
protected:
    void TearDown() override {
        if (service_) service_->deinit();
        service_.reset();
        HL7CloudTest::TearDown();
    }

    /// Starts the listener with the section `settings` (a free port added).
    void start(nlohmann::json settings = nlohmann::json::object()) {
        port_ = quarn::test::freePort();
        settings["port"] = port_;
        quarn::conf::globalDoc().loadJson({{"services", {{"hl7-inbound-tcp", settings}}}});
        service_ = std::make_unique<InboundTCP>();
        ASSERT_NO_THROW(service_->init());
        ASSERT_EQ(service_->localPort(), port_);
    }

    /// mllp_send -f over the messages of `file`; its status and the ACKs it printed.
    Ran mllpSend(const fs::path& file) {
        return runCommand("timeout 600 /usr/bin/python3 /usr/bin/mllp_send -f '" + file.string() + "' -p " +
                          std::to_string(port_) + " 127.0.0.1");
    }

    /// `messages` written framed into one file.
    fs::path framedFile(const std::vector<std::string>& messages, const std::string& name = "messages.mllp") {
        const fs::path path = dir_.path() / name;
        std::ofstream out(path, std::ios::binary);
        for (const std::string& m : messages) out << framed(m);
        return path;
    }

    /// The simulator's records of the inbound HL7 uploads, after `count` connections ended.
    std::vector<nlohmann::json> uploads(std::size_t count) {
        return edge::test::inboundHL7Records(sim_->received(count));
    }


    /// The shared test data (make-corpus.sh and its generator), or nothing.
    static std::optional<fs::path> testData() {
        const char* env = std::getenv("FERROW_SHARED_TESTDATA");
        const fs::path folder = env != nullptr ? fs::path(env) : fs::path(FERROW_SHARED_TESTDATA_DEFAULT);
        if (!fs::exists(folder / "corpus_gen.py")) return std::nullopt;
        return folder;
    }

    /// The HL7 files of the corpus, written by its generator into `folder`.
    static bool writeCorpusHL7(const fs::path& testdata, const fs::path& folder) {
        const std::string script =
            "import os, sys\n"
            "sys.path.insert(0, sys.argv[1])\n"
            "import corpus_gen as g\n"
            "out = sys.argv[2]\n"
            "for name, segs in g.HL7.items():\n"
            "    open(os.path.join(out, name), 'wb').write(('\\r'.join(segs) + '\\r').encode('ascii'))\n"
            "open(os.path.join(out, 'hl7_adt_a01_crlf_separators.hl7'), 'wb').write(\n"
            "    ('\\r\\n'.join(g.HL7['hl7_adt_a01.hl7']) + '\\r\\n').encode('ascii'))\n";
        const fs::path py = folder / "write_hl7.py";
        std::ofstream(py) << script;
        return runCommand("/usr/bin/python3 '" + py.string() + "' '" + testdata.string() + "' '" + folder.string() +
                          "'")
                   .status == 0;
    }

    static std::string fileText(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::unique_ptr<InboundTCP> service_;
    std::uint16_t port_ = 0;
};

TEST_F(InboundTCPTest, TwoMessagesOverOneConnectionGetTwoAAAndArriveByteForByte) {
    std::vector<std::string> messages = {hl7Message("CTRL-1"), hl7Message("CTRL-2", "PID|1||43\rOBX|1|TX|x||y")};
    if (const auto testdata = testData()) {
        ASSERT_TRUE(writeCorpusHL7(*testdata, dir_.path()));
        messages = {fileText(dir_.path() / "hl7_adt_a01.hl7"), fileText(dir_.path() / "hl7_orm_o01.hl7")};
    } else {
        std::cout << "[ INFO     ] ../shared/testdata is absent: built-in messages instead of the corpus's\n";
    }
    start();
    const Ran sent = mllpSend(framedFile(messages));
    ASSERT_EQ(sent.status, 0) << sent.out;

    // mllp_send prints every reply on a line of its own.
    std::vector<std::string> replies;
    std::string out = sent.out;
    for (std::size_t at; (at = out.find("\x1c\r\n")) != std::string::npos; out.erase(0, at + 3))
        replies.push_back(out.substr(0, at + 2));
    ASSERT_EQ(replies.size(), 2u) << testing::PrintToString(sent.out);

    const auto records = uploads(2);
    ASSERT_EQ(records.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto acks = acksIn(replies[i]);
        ASSERT_EQ(acks.size(), 1u);
        const auto message = quarn::fromString<edge::hl7::Message>(messages[i]);
        EXPECT_EQ(answerOf(acks[0]), std::pair(std::string("AA"), std::string(message.getField("MSH", 10).value())));
        // receiving_app and receiving_facility unset: MSH-5 and MSH-6 are empty.
        EXPECT_THAT(acks[0], testing::StartsWith("MSH|^~\\&|SolvaneFerrow|QuarnDuzaviz|||"));

        // mllp_send strips the CR that ends a message's last segment.
        std::string expected = messages[i];
        while (!expected.empty() && expected.back() == '\r') expected.pop_back();
        char size[9];
        std::snprintf(size, sizeof size, "%08zx", expected.size());
        EXPECT_EQ(records[i].value("line", ""), "inbound-HL7|sim-token|tcp|" + std::string(size));
        EXPECT_EQ(edge::test::uploadBody(records[i]), expected);
    }
    // One connection carried both, and it ended when the sender closed.
    ASSERT_TRUE(waitForRecord("Done handling connection"));
    EXPECT_EQ(countRecords("Done handling connection"), 1);
    EXPECT_EQ(countRecords("Successfully handled message"), 2);
    EXPECT_EQ(countRecords("Failure while handling connection"), 0);
}

TEST_F(InboundTCPTest, CorpusFilesAreAnsweredAsTheirControlIdAllows) {
    const auto testdata = testData();
    if (!testdata) GTEST_SKIP() << "../shared/testdata is absent (FERROW_SHARED_TESTDATA names no folder)";
    ASSERT_TRUE(writeCorpusHL7(*testdata, dir_.path()));
    start({{"receiving_app", "RIS"}, {"receiving_facility", "HOSP"}});
    struct Case {
        const char* file;
        const char* code;
        bool forwarded;
    };
    const std::vector<Case> cases = {
        {"hl7_adt_a01.hl7", "AA", true},
        {"hl7_orm_o01.hl7", "AA", true},
        {"hl7_oru_r01.hl7", "AA", true},
        {"hl7_malformed_no_msh.hl7", "AE", false},
        {"hl7_malformed_msh_too_short.hl7", "AE", false},
        // MSH is the first segment, so its control id is read; the LF stays in the bytes.
        {"hl7_adt_a01_crlf_separators.hl7", "AA", true},
    };
    std::size_t connections = 0;
    for (const Case& c : cases) {
        const std::string message = fileText(dir_.path() / c.file);
        RawClient client(port_);
        ASSERT_TRUE(client.send(framed(message)));
        const auto acks = client.readAcks(1);
        ASSERT_EQ(acks.size(), 1u) << c.file;
        EXPECT_THAT(acks[0], testing::StartsWith("MSH|^~\\&|SolvaneFerrow|QuarnDuzaviz|RIS|HOSP|")) << c.file;
        EXPECT_EQ(answerOf(acks[0]).first, c.code) << c.file;
        if (c.forwarded) {
            ++connections;
            const auto records = uploads(connections);
            ASSERT_EQ(records.size(), connections);
            EXPECT_EQ(edge::test::uploadBody(records.back()), message) << c.file;
        } else {
            EXPECT_EQ(client.read(), "") << c.file;
            EXPECT_TRUE(client.closed()) << c.file;
        }
    }
}

TEST_F(InboundTCPTest, EmptyControlIdIsRejectedOrPassedBySetting) {
    for (const bool required : {true, false}) {
        start({{"require_message_control_id", required}});
        RawClient client(port_);
        ASSERT_TRUE(client.send(framed(hl7Message("")) + framed(hl7Message("NEXT"))));
        const auto acks = client.readAcks(required ? 1 : 2);
        if (required) {
            ASSERT_EQ(acks.size(), 1u);
            EXPECT_EQ(answerOf(acks[0]), std::pair(std::string("AR"), std::string()));
            EXPECT_THAT(acks[0], testing::EndsWith("\rMSA|AR|\r"));
            EXPECT_EQ(client.read(), ""); // the second frame is never answered
            EXPECT_TRUE(client.closed());
            ASSERT_TRUE(waitForRecord("Empty MSH.10 (message control id)"));
            EXPECT_TRUE(uploadsSoFar().empty());
        } else {
            ASSERT_EQ(acks.size(), 2u);
            EXPECT_EQ(answerOf(acks[0]), std::pair(std::string("AA"), std::string()));
            EXPECT_EQ(answerOf(acks[1]), std::pair(std::string("AA"), std::string("NEXT")));
            EXPECT_EQ(uploads(2).size(), 2u);
        }
        service_->deinit();
        service_.reset();
    }
}

TEST_F(InboundTCPTest, UnreadableControlIdGetsAEAndAClose) {
    start();
    RawClient client(port_);
    ASSERT_TRUE(client.send(framed("PID|1") + framed(hl7Message("NEXT"))));
    const auto acks = client.readAcks(1);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(answerOf(acks[0]), std::pair(std::string("AE"), std::string()));
    EXPECT_EQ(client.read(), "");
    EXPECT_TRUE(client.closed());
    const auto record = waitForRecord("Could not retrieve MSH.10 field");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->level, quarn::log::Level::Warn);
    EXPECT_THAT(record->fields.at("err").dump(), HasSubstr("no corresponding segment"));
    EXPECT_TRUE(uploadsSoFar().empty());
}

TEST_F(InboundTCPTest, ForwardingFailureGetsAEWithTheControlId) {
    start();
    // The cloud refuses the message, then cannot be reached at all.
    sim_->control({{"cmd", "fault"}, {"verb", "inbound_hl7"}, {"reply", "NO"}});
    {
        RawClient client(port_);
        ASSERT_TRUE(client.send(framed(hl7Message("REFUSED-1"))));
        const auto acks = client.readAcks(1);
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(answerOf(acks[0]), std::pair(std::string("AE"), std::string("REFUSED-1")));
        EXPECT_EQ(client.read(), "");
        EXPECT_TRUE(client.closed());
    }
    sim_->control({{"cmd", "clear_faults"}});
    connectTo(quarn::test::freePort());
    {
        RawClient client(port_);
        ASSERT_TRUE(client.send(framed(hl7Message("DOWN-1"))));
        const auto acks = client.readAcks(1);
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(answerOf(acks[0]), std::pair(std::string("AE"), std::string("DOWN-1")));
        EXPECT_EQ(client.read(), "");
        EXPECT_TRUE(client.closed());
    }
    EXPECT_EQ(countRecords("Failed to forward message"), 2);
    EXPECT_EQ(countRecords("Successfully handled message"), 0);
}

TEST_F(InboundTCPTest, BrokenStreamsGetNoAckAndNoForwarding) {
    start({{"max_file_size", 1024 * 1024}});
    struct Case {
        const char* what;
        std::string bytes;
        bool closeAfter; // the sender ends its side after the bytes
    };
    const std::vector<Case> cases = {
        {"no start block", hl7Message("X1") + "\x1c\r", false},
        {"other first byte", "\x0c" + framed(hl7Message("X2")), false},
        {"no end block, sender closes", "\x0b" + hl7Message("X3"), true},
        {"start block alone, sender closes", "\x0b", true},
        {"nothing at all", "", true},
        {"frame beyond max_file_size + 1 KiB", framed(hl7Message("X4", "NTE|" + std::string(2 * 1024 * 1024, 'a'))),
         false},
    };
    for (const Case& c : cases) {
        RawClient client(port_);
        client.send(c.bytes); // the listener may close before it has everything
        if (c.closeAfter) client.shutdownWrite();
        EXPECT_EQ(client.read(), "") << c.what;
        EXPECT_TRUE(client.closed()) << c.what;
    }
    EXPECT_TRUE(uploadsSoFar().empty());
    EXPECT_EQ(countRecords("Failure while handling connection"), 3);
    EXPECT_EQ(countRecords("Done handling connection"), 3);
}

TEST_F(InboundTCPTest, OddButWholeFramesAreForwardedAndAcknowledgedCleanly) {
    sim_->control({{"cmd", "keep_bodies"}, {"dir", dir_.path().string()}});
    start();
    struct Case {
        const char* what;
        std::string message;
        std::string echoed; // MSA-2
    };
    const std::vector<Case> cases = {
        {"0x1C inside a field", hl7Message("ID1", "NTE|1|\x1cx"), "ID1"},
        {"0x0B inside a field", hl7Message("ID2", "NTE|1|\x0b"), "ID2"},
        {"control characters in MSH-10", hl7Message(std::string("ID\x1c\x0b\x01\x7f" "3")), "ID3"},
        // Separators of its own: the ACK's bars in MSH-10 would forge an MSA.
        {"the ACK's separators in MSH-10",
         "MSH#^~\\&#LAB#HOSP#RIS#SITE#20240102101500##ADT^A01#ID|MSA|AA|FORGED#P#2.3\rPID#1\r", "IDMSAAAFORGED"},
        {"a segment of 1 MB", hl7Message("ID4", "NTE|1|" + std::string(1000 * 1000, 'b')), "ID4"},
        {"a frame of 2 MiB", hl7Message("ID5", "NTE|1|" + std::string(2 * 1024 * 1024, 'c')), "ID5"},
    };
    // Two frames in one send on one connection, then each case on its own.
    {
        RawClient client(port_);
        ASSERT_TRUE(client.send(framed(hl7Message("PAIR-1")) + framed(hl7Message("PAIR-2"))));
        const auto acks = client.readAcks(2);
        ASSERT_EQ(acks.size(), 2u);
        EXPECT_EQ(answerOf(acks[0]), std::pair(std::string("AA"), std::string("PAIR-1")));
        EXPECT_EQ(answerOf(acks[1]), std::pair(std::string("AA"), std::string("PAIR-2")));
    }
    std::size_t expected = 2;
    for (const Case& c : cases) {
        RawClient client(port_);
        ASSERT_TRUE(client.send(framed(c.message))) << c.what;
        const auto acks = client.readAcks(1);
        ASSERT_EQ(acks.size(), 1u) << c.what;
        EXPECT_EQ(answerOf(acks[0]), std::pair(std::string("AA"), c.echoed)) << c.what;
        expected += 1;
        const auto records = uploads(expected);
        ASSERT_EQ(records.size(), expected) << c.what;
        const std::string body = edge::test::uploadBody(records.back());
        EXPECT_TRUE(body == c.message) << c.what << ": " << body.size() << " bytes arrived of " << c.message.size()
                                       << ", line " << records.back().value("line", "");
    }
}

/// The ids of this process's threads named `name`.
std::vector<pid_t> threadsNamed(const std::string& name) {
    std::vector<pid_t> found;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string text;
        if (std::getline(comm, text) && text == name) found.push_back(static_cast<pid_t>(std::stol(task.path().filename())));
    }
    return found;
}

/// Interruptions of the listener's accept wait that the handler saw.
std::atomic<int> wakes{0};
extern "C" void countWake(int) { wakes.fetch_add(1, std::memory_order_relaxed); }

/// A handler for SIGURG that counts, installed for the scope (no SA_RESTART, so
/// that a wait in poll ends at each signal), the former one put back after.
class WakeHandler {
public:
    WakeHandler() {
        struct sigaction wake {};
        wake.sa_handler = countWake;
        ::sigemptyset(&wake.sa_mask);
        installed_ = ::sigaction(SIGURG, &wake, &former_) == 0;
    }
    ~WakeHandler() {
        if (installed_) ::sigaction(SIGURG, &former_, nullptr);
    }
    WakeHandler(const WakeHandler&) = delete;
    WakeHandler& operator=(const WakeHandler&) = delete;
    bool installed() const { return installed_; }

private:
    struct sigaction former_ {};
    bool installed_ = false;
};

TEST_F(InboundTCPTest, IdleListenerWritesNoRecordWhileItsAcceptWaitsEnd) {
    // Everything the accept path could write is on.
    quarn::log::options().level = quarn::log::Level::Debug;
    for (const auto topic : {quarn::log::Topic::NetServer, quarn::log::Topic::NetAcceptor})
        quarn::log::options().enabledTopics[static_cast<std::size_t>(topic)] = true;
    start();
    ASSERT_TRUE(waitForRecord("Listening for new connections")); // the acceptor thread runs
    const std::size_t startRecords = capture_.records().size();
    const auto listeners = threadsNamed("HL7-tcp");
    ASSERT_EQ(listeners.size(), 1u);
    // The acceptor waits in poll for a client in slices of 2 s; each signal ends
    // the wait at once with no client, as a slice that runs out does, and the
    // acceptor waits again. Over 2.5 s at least one slice also runs out.
    WakeHandler handler;
    ASSERT_TRUE(handler.installed());
    const int wakesBefore = wakes.load();
    const auto until = std::chrono::steady_clock::now() + 2500ms;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(::syscall(SYS_tgkill, ::getpid(), listeners.front(), SIGURG), 0);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(wakes.load() - wakesBefore, 20); // signals pending together count once
    const auto records = capture_.records();
    std::vector<std::string> since;
    for (std::size_t i = startRecords; i < records.size(); ++i) {
        const auto& r = records[i];
        const bool accepting = r.topic == quarn::log::Topic::HL7Inbound || r.topic == quarn::log::Topic::NetServer ||
                               r.topic == quarn::log::Topic::NetAcceptor;
        if (accepting || (r.level && *r.level >= quarn::log::Level::Warn)) since.push_back(r.message);
    }
    EXPECT_THAT(since, ::testing::IsEmpty());
    // The listener still takes a client.
    RawClient client(port_);
    ASSERT_TRUE(client.send(framed(hl7Message("AFTER-IDLE"))));
    const auto acks = client.readAcks(1);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(answerOf(acks[0]), std::pair(std::string("AA"), std::string("AFTER-IDLE")));
    EXPECT_EQ(countRecords("Failure accepting incoming connection"), 0);
}

TEST_F(InboundTCPTest, SeventhConnectionIsClosedWhenNoWorkerFrees) {
    start({{"server_threads", 5}});
    std::vector<std::unique_ptr<RawClient>> busy;
    for (int i = 0; i < 6; ++i) {
        busy.push_back(std::make_unique<RawClient>(port_));
        // Each is answered, so each holds a worker.
        ASSERT_TRUE(busy.back()->send(framed(hl7Message("BUSY-" + std::to_string(i)))));
        ASSERT_EQ(busy.back()->readAcks(1).size(), 1u) << "connection " << i;
    }
    const auto before = std::chrono::steady_clock::now();
    RawClient seventh(port_);
    seventh.send(framed(hl7Message("SEVENTH")));
    EXPECT_EQ(seventh.read(), "");
    EXPECT_TRUE(seventh.closed());
    EXPECT_GE(std::chrono::steady_clock::now() - before, 4s); // max_accept_delay of 5 s
    const auto record = waitForRecord("Failure accepting incoming connection");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->fields.at("peer"), "127.0.0.1");
    // The six go on, and once one leaves a new connection is served.
    ASSERT_TRUE(busy[0]->send(framed(hl7Message("AGAIN"))));
    const auto again = busy[0]->readAcks(1);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(answerOf(again[0]).second, "AGAIN");
    busy.pop_back();
    RawClient later(port_);
    ASSERT_TRUE(later.send(framed(hl7Message("LATER"))));
    const auto acks = later.readAcks(1);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(answerOf(acks[0]).second, "LATER");
}

TEST_F(InboundTCPTest, SendersTricklingBytesAreClosedAtTheFrameTimeAndOthersAreServed) {
    start({{"server_threads", 5}, {"max_frame_time", "2s"}, {"max_accept_delay", "30s"}});
    // Six senders, one per worker, each starting a frame and then sending one
    // byte at a time, never enough to fall silent for the read timeout.
    std::vector<std::unique_ptr<RawClient>> slow; // outlives the threads that send on it
    struct Trickles {
        std::atomic<bool> done{false};
        std::vector<std::thread> threads;
        void stop() {
            done = true;
            for (std::thread& t : threads) t.join();
            threads.clear();
        }
        ~Trickles() { stop(); }
    } trickles;
    for (int i = 0; i < 6; ++i) {
        slow.push_back(std::make_unique<RawClient>(port_));
        RawClient& client = *slow.back();
        ASSERT_TRUE(client.send("\x0bMSH|^~\\&|"));
        trickles.threads.emplace_back([&client, &done = trickles.done] {
            while (!done && client.send("x")) std::this_thread::sleep_for(200ms);
        });
    }
    // A sender with a whole frame is served once the slow ones are cut.
    RawClient client(port_);
    ASSERT_TRUE(client.send(framed(hl7Message("PROMPT"))));
    const auto acks = client.readAcks(1);
    trickles.stop();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(answerOf(acks[0]), std::pair(std::string("AA"), std::string("PROMPT")));
    for (auto& s : slow) {
        EXPECT_EQ(s->read(), "");
        EXPECT_TRUE(s->closed());
    }
    // Each was logged before its connection closed.
    int cut = 0;
    for (const auto& r : capture_.records()) {
        if (r.message != "Failure while handling connection") continue;
        ++cut;
        EXPECT_EQ(r.level, quarn::log::Level::Warn);
        EXPECT_THAT(r.fields.at("err").dump(), HasSubstr("Frame not complete within 2s of its first byte"));
        EXPECT_EQ(r.fields.at("peer"), "127.0.0.1");
    }
    EXPECT_EQ(cut, 6);
    EXPECT_EQ(countRecords("Failure accepting incoming connection"), 0);
    ASSERT_EQ(uploadsSoFar().size(), 1u);
}

TEST_F(InboundTCPTest, TenThousandMessagesOnOneConnectionAllGetAA) {
    // Each message is a cloud conversation of its own (TLS handshake included):
    // 10,000 of them take over a minute under the sanitizers, so the default
    // run sends 2,000, still hundreds of times the reader's limit.
    const int count = std::getenv("FERROW_SLOW_TESTS") != nullptr ? 10000 : 2000;
    // Topic records of every frame would only fill the capture.
    quarn::log::options().enabledTopics[static_cast<std::size_t>(quarn::log::Topic::HL7Inbound)] = false;
    // A reader limit of a few frames.
    start({{"max_file_size", 4096}});
    std::vector<std::string> messages;
    for (int i = 0; i < count; ++i) messages.push_back(hl7Message("M" + std::to_string(i)));
    const Ran sent = mllpSend(framedFile(messages));
    ASSERT_EQ(sent.status, 0);
    std::size_t aa = 0;
    for (std::size_t at = 0; (at = sent.out.find("\rMSA|AA|M", at)) != std::string::npos; ++at) ++aa;
    EXPECT_EQ(aa, static_cast<std::size_t>(count));
    EXPECT_EQ(sent.out.find("MSA|AE"), std::string::npos);
    const auto waited = sim_->tryControl({{"cmd", "wait"}, {"count", count}, {"timeout_ms", 60000}});
    EXPECT_TRUE(waited.value("ok", false)) << waited.dump();
    EXPECT_EQ(countRecords("Successfully handled message"), count);
    EXPECT_EQ(countRecords("Failure while handling connection"), 0);
}

TEST_F(InboundTCPTest, IdleConnectionIsClosedAfterSixtySeconds) {
    if (std::getenv("FERROW_SLOW_TESTS") == nullptr)
        GTEST_SKIP() << "waits 60 s; set FERROW_SLOW_TESTS=1 to run it";
    start();
    RawClient client(port_);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(client.read(std::string::npos, 100s), "");
    EXPECT_TRUE(client.closed());
    EXPECT_GE(std::chrono::steady_clock::now() - before, 55s);
}

TEST_F(InboundTCPTest, StopsWithConnectionsOpenAndStartsAgain) {
    start();
    RawClient idle(port_);
    ASSERT_TRUE(idle.send(framed(hl7Message("BEFORE"))));
    ASSERT_EQ(idle.readAcks(1).size(), 1u);
    service_->deinit();
    EXPECT_EQ(idle.read(std::string::npos, 30s), "");
    EXPECT_TRUE(idle.closed());
    ASSERT_TRUE(waitForRecord("Shutting down"));
    ASSERT_NO_THROW(service_->init());
    RawClient client(port_);
    ASSERT_TRUE(client.send(framed(hl7Message("AFTER"))));
    const auto acks = client.readAcks(1);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(answerOf(acks[0]).second, "AFTER");
}

// The connection pool has two threads more than server_threads: a value that
// would wrap (2^64 - 1 left no worker, 2^64 - 2 no pool thread at all), or that
// no pool should be sized by, is refused by init, naming the key, before
// anything listens.
TEST_F(InboundTCPTest, AServerThreadsSettingBeyondTheCeilingFailsTheStart) {
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    for (const std::uint64_t threads : {edge::service::hl7::kMaxInboundTcpServerThreads + 1, most, most - 1}) {
        SCOPED_TRACE(threads);
        quarn::conf::globalDoc().loadJson(
            {{"services", {{"hl7-inbound-tcp", {{"port", quarn::test::freePort()}, {"server_threads", threads}}}}}});
        InboundTCP service;
        try {
            service.init();
            ADD_FAILURE() << "the start took server_threads " << threads;
        } catch (const quarn::Error& e) {
            EXPECT_THAT(e, quarn::test::HasError(quarn::error::Code::InvalidParam,
                                                 "Invalid value for services.hl7-inbound-tcp.server_threads: " +
                                                     std::to_string(threads) + " (allowed 0 to 4096)"));
        }
        EXPECT_EQ(service.localPort(), 0) << "nothing listens";
        service.deinit();
    }

    // The ceiling itself is taken, and the listener answers.
    start({{"server_threads", edge::service::hl7::kMaxInboundTcpServerThreads}});
    RawClient client(port_);
    ASSERT_TRUE(client.send(framed(hl7Message("AT-CEILING"))));
    const auto acks = client.readAcks(1);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(answerOf(acks[0]), std::pair(std::string("AA"), std::string("AT-CEILING")));
}

TEST_F(InboundTCPTest, UnsetPortFailsTheStart) {
    quarn::conf::globalDoc().loadJson({{"services", {{"hl7-inbound-tcp", {{"server_threads", 2}}}}}});
    InboundTCP service;
    EXPECT_ANY_THROW(service.init());
    service.deinit();
}

} // namespace hl7_inbound_tcp_test
