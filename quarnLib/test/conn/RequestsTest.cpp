// The requests of the cloud line protocol against the simulated cloud: the exact
// line of each, the bodies that travel, the replies and their failures, and the
// values that must never reach a line.

#include "quarnLib/conn/Connection.h"
#include "quarnLib/conn/derivePSK.h"
#include "quarnLib/crypto/legacy/keyFile.h"
#include "quarnLib/file/Stream.h"
#include "quarnLib/plat/systemInfo.h"

#include "quarnLib/test/conn/simLink.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/TempFolder.h"
#include "quarnLib/test/support/fileContents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

using quarn::test::readFile;
using quarn::Error;
using quarn::conn::AETitles;
using quarn::conn::Connection;
using quarn::conn::rpc::HL7OutboundMessage;
using quarn::conn::rpc::RoutedInstance;
using quarn::error::Code;
using quarn::test::HasError;
using quarn::test::IsOk;
using quarn::test::thrown;
using quarn::test::SimLink;
using testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

// These are raw bits, so they must follow the flag layout of Mode if it changes. readMode opens
// the files to upload, writeMode the targets of downloads.
constexpr quarn::file::Mode readMode = quarn::file::Mode::fromBits(8);
constexpr quarn::file::Mode writeMode = quarn::file::Mode::fromBits(19);

// Gives 64 lowercase hex digits, high half of each byte first, so that 0xa7 becomes "a7". The text
// is compared directly with the digest the simulator reports, so case and order matter.
std::string sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

// The size is also the seed, so a given size yields the same bytes on each run and a failure can
// be repeated. Each character takes the low 8 bits of one generated number.
std::string randomBytes(std::size_t size) {
    std::mt19937_64 gen(size);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(gen());
    return out;
}

/// A file with `bytes` in a fresh folder.
struct TestFile {
    // Binary mode keeps newline bytes unchanged, so the size on disk equals the size of the text.
    // The temporary stream closes before the constructor returns.
    explicit TestFile(const std::string& bytes) : path(folder.path() / "f.bin") {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    quarn::file::Stream open() const { return quarn::file::Stream(path.string(), readMode); }
    // Must stay declared before path: members are initialised in declaration order, and path is
    // built from this folder.
    quarn::test::TempFolder folder;
    std::filesystem::path path;
};

// Leaves path at its default, since the confirm and failed lines checked below carry only the id.
quarn::conn::rpc::DownlinkRoutedInstance routed(const char* id, const char* uri) {
    quarn::conn::rpc::DownlinkRoutedInstance r;
    r.id = id;
    r.uri = uri;
    return r;
}

// Compares whole lines, because the order of the fields, the number formats and the closing marks
// are the protocol. The leading or second "T" in these lines is the token that SimLink uses by
// default. Uploads write the size in decimal, while the HL7 lines use eight hex digits.
TEST(Requests, EachWritesItsExactLine) {
    const TestFile thousand(std::string(1000, 'x'));
    const TestFile five("%PDF-");
    const TestFile hl7(std::string(1234, 'h'));
    // The 999 milliseconds are there to be dropped: the studies line has to carry 1700000000000,
    // which is whole seconds still written in milliseconds.
    const auto since = std::chrono::system_clock::time_point(1700000000999ms);
    const struct {
        const char* name;
        std::function<void(Connection&)> call;
        std::string line;
    } cases[] = {
        {"watched folder upload",
         [&](Connection& c) {
             auto f = thousand.open();
             // The name gets the suffix ".dcm", and the size 1000 comes from the file, not from
             // the caller.
             c.sendDICOM(f, "N", AETitles("Export", "Export"), "127.0.0.1");
         },
         "T/127.0.0.1|N.dcm|1000|Export|Export|~~|1|"},
        {"listener upload, called title first",
         [&](Connection& c) {
             auto f = thousand.open();
             // Different titles make the order visible: the constructor takes calling first, but
             // the line has CALLED before CALLING. The upload above uses equal titles and could
             // not show a swap.
             c.sendDICOM(f, "1.2.3", AETitles("CALLING", "CALLED"), "10.0.0.7");
         },
         "T/10.0.0.7|1.2.3.dcm|1000|CALLED|CALLING|~~|1|"},
        {"document, \"|\" escaped inside the JSON",
         [&](Connection& c) {
             auto f = five.open();
             c.sendNonDICOM(f, {{"patient_id", "a|b"}, {"file_suffix", "pdf"}});
         },
         R"(T/127.0.0.1|{"file_suffix":"pdf","patient_id":"a\u007cb"}|5|Export|Export|~~|1|)"},
        {"document, DEL escaped inside the JSON",
         [&](Connection& c) {
             auto f = five.open();
             // The literal is split because a hex escape takes as many hex digits as follow;
             // "\x7fb" would be read as one character.
             c.sendNonDICOM(f, {{"patient_id", "a\x7f" "b\x7f"}});
         },
         R"(T/127.0.0.1|{"patient_id":"a\u007fb\u007f"}|5|Export|Export|~~|1|)"},
        {"echo", [](Connection& c) { c.checkCECHO(AETitles("CALLING", "CALLED")); }, "echo|CALLED|CALLING|T|1|~~"},
        {"external routing", [](Connection& c) { (void)c.checkExternalRouting(); }, "T|qDicom1|deviceId|T|~~"},
        {"downlink", [](Connection& c) { (void)c.checkDownlinkRoutings(50); }, "T|CheckDownlinkRoutings|wanted|50|~~"},
        {"confirm", [](Connection& c) { c.confirmRouting(routed("42", "u")); }, "T|dDicom|id|42|~~"},
        {"failed, the reason blanked",
         [](Connection& c) { c.failedRouting(routed("42", "u"), "bad|x\r\ny"); }, "T|dDicom|id|42-bad x  y|~~"},
        {"studies, whole seconds", [&](Connection& c) { (void)c.getStudiesSince(since); },
         "T|STUDIES|time-since|1700000000000|~~"},
        {"worklist, sent as encoded by the caller",
         [](Connection& c) { (void)c.searchWorklist("a=1&name=DOE%20JANE&b=%7C%25"); },
         "T|WORKLIST|keys|a=1&name=DOE%20JANE&b=%7C%25|~~"},
        {"inbound HL7 from a file",
         [&](Connection& c) {
             auto f = hl7.open();
             // 1234 is 4 * 256 + 13 * 16 + 2, hence 000004d2.
             c.sendInboundHL7(f, "file");
         },
         "inbound-HL7|T|file|000004d2"},
        {"inbound HL7 from memory",
         [](Connection& c) {
             const std::string m = "MSH|^~\\&|";
             // The view does not own its bytes, so the string has to live until the call returns.
             // It holds 9 bytes, the backslash counting once, which gives 00000009.
             c.sendInboundHL7(quarn::memory::View<const unsigned char>(m.data(), m.size()), "tcp");
         },
         "inbound-HL7|T|tcp|00000009"},
        {"outbound HL7", [](Connection& c) { (void)c.checkOutboundHL7(20); }, "outbound-HL7|T|00000014"},
        {"outbound confirm",
         [](Connection& c) {
             HL7OutboundMessage m;
             m.id = "7";
             c.confirmOutboundHL7(m);
         },
         "outbound-confirm-HL7|T|7"},
    };
    // One simulator serves all the rows, while each row gets a connection of its own.
    SimLink link;
    ASSERT_TRUE(link.ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Forgets the earlier requests, so that the record read below cannot be one left by the
        // previous row.
        link.sim.control({{"cmd", "received"}, {"clear", true}});
        {
            auto connection = link.connection();
            // thrown runs the call and hands back its error as a value, or one that IsOk accepts
            // when nothing was thrown.
            EXPECT_THAT(thrown([&] { c.call(connection); }), IsOk());
        }
        const auto record = link.last();
        EXPECT_EQ(record["line"], c.line);
        // A right line is not enough; the simulator must also have finished the exchange well. The
        // dump shows the whole record when it did not.
        EXPECT_EQ(record["result"], "ok") << record.dump();
    }
}

// The caller passes its own fqdn and os, and both must be overwritten: fqdn becomes the token T,
// and os the value of osId. Only embedded_type travels as given. The keys are sent in sorted
// order, so version ends up last.
TEST(Requests, HeartbeatSetsVersionTokenAndOsAndSendsTheKeysInOrder) {
    SimLink link;
    ASSERT_TRUE(link.ok());
    link.sim.control({{"cmd", "heartbeat_reply"}, {"text", "acct=a&display_name=Site%201"}});
    const auto reply = link.connection().heartbeat({{"embedded_type", "box"}, {"fqdn", "other"}, {"os", "x"}});
    EXPECT_EQ(reply.acct, "a");
    EXPECT_EQ(reply.display_name, "Site%201");
    const std::string line = link.last()["line"];
    const std::string head = "heartbeat|embedded_type=box&fqdn=T&os=" + quarn::plat::osId() + "&version=";
    EXPECT_EQ(line.substr(0, head.size()), head);
    EXPECT_TRUE(line.ends_with("|~~")) << line;
    // The version value is not pinned, only that there is one: the line must be longer than the
    // head plus the three characters of "|~~".
    EXPECT_GT(line.size(), head.size() + 3) << line;
}

// The limit is 20480 bytes for the whole body. "acct=" takes 5, so 20475 letters just fit and
// 20476 are one too many. The last row is short enough but has no acct, so it fails in decoding
// and not in reading.
TEST(Requests, HeartbeatReplyLimit) {
    const struct {
        std::string body;
        Code code;
    } cases[] = {
        {"acct=" + std::string(20475, 'a'), {}},
        {"acct=" + std::string(20476, 'a'), Code::ReadLimitExceeded},
        {"display_name=x", Code::NotFound},
    };
    for (const auto& c : cases) {
        // Traces the size, since the body itself would put 20 KB into the report.
        SCOPED_TRACE(c.body.size());
        SimLink link;
        ASSERT_TRUE(link.ok());
        link.sim.control({{"cmd", "fault"}, {"verb", "heartbeat"}, {"body", c.body}});
        auto connection = link.connection();
        const Error e = thrown([&] { (void)connection.heartbeat({}); });
        // A default Code marks the row that must pass.
        if (c.code == Code{}) EXPECT_THAT(e, IsOk());
        else EXPECT_THAT(e, HasError(c.code));
    }
}

// The digest shows that the bytes arrived unchanged and in order, which the size alone would not.
// The psk field shows that the session used the pre-shared key. The sizes run from an empty file
// to 5 MiB, which cannot go out as one small write.
TEST(Requests, UploadsArriveWholeInThePreSharedKeySession) {
    SimLink link;
    ASSERT_TRUE(link.ok());
    for (const std::size_t size : {std::size_t{0}, std::size_t{1024}, std::size_t{5} << 20}) {
        SCOPED_TRACE(size);
        const std::string bytes = randomBytes(size);
        const TestFile file(bytes);
        link.sim.control({{"cmd", "received"}, {"clear", true}});
        auto stream = file.open();
        EXPECT_THAT(thrown([&] {
                        link.connection().sendDICOM(stream, "N", AETitles("Export", "Export"), "127.0.0.1");
                    }),
                    IsOk());
        const auto record = link.last();
        EXPECT_EQ(record["body_size"], size);
        EXPECT_EQ(record["body_sha256"], sha256(bytes));
        EXPECT_EQ(record["psk"], "TLSv1.3");
        EXPECT_EQ(record["result"], "ok");
    }
}

TEST(Requests, AFileThatShrinksWhileItIsSentFails) {
    SimLink link;
    ASSERT_TRUE(link.ok());
    // The file is 4 MiB when it is opened and 1000 bytes later, so the bytes run out long before
    // the size found at the start.
    const TestFile file(std::string(4 << 20, 'z'));
    // The simulator takes its time before it accepts, and the file shrinks meanwhile.
    link.sim.control({{"cmd", "fault"}, {"verb", "dicom"}, {"delay_ms", 1500}});
    auto stream = file.open();
    auto connection = link.connection();
    // The wait of 300 ms lets the request line go out with the old size, and it ends well inside
    // the 1500 ms during which the simulator holds back its answer. Bringing the two times closer
    // would make the outcome depend on the machine's load.
    std::thread shrink([&] {
        std::this_thread::sleep_for(300ms);
        std::filesystem::resize_file(file.path, 1000);
    });
    const Error e = thrown([&] { connection.sendDICOM(stream, "N", AETitles("A", "B"), "127.0.0.1"); });
    // Joined before the check, because destroying a thread that is still joinable ends the
    // process, and because the lambda refers to the local file.
    shrink.join();
    EXPECT_THAT(e, HasError(Code::EndOfFile, HasSubstr("became shorter")));
}

// The code tells the stage of the refusal: NO at the prelude gives ConnectFailed, NO to the
// request line gives ConnNo, and an answer that is neither yes nor no gives ConnProtocol.
TEST(Requests, RefusalsAtThePreludeAndToTheLine) {
    const TestFile file("dicom");
    const struct {
        const char* verb;
        const char* reply;
        Code code;
    } cases[] = {
        {"prelude", "NO", Code::ConnectFailed},
        {"dicom", "NO", Code::ConnNo},
        {"dicom", "XY", Code::ConnProtocol},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.verb) + " " + c.reply);
        // A new simulator for each row, since these faults are set without a count and would
        // otherwise remain for the next one.
        SimLink link;
        ASSERT_TRUE(link.ok());
        link.sim.control({{"cmd", "fault"}, {"verb", c.verb}, {"reply", c.reply}});
        auto stream = file.open();
        auto connection = link.connection();
        EXPECT_THAT(thrown([&] { connection.sendDICOM(stream, "N", AETitles("A", "B"), "127.0.0.1"); }),
                    HasError(c.code));
    }
    SimLink link;
    ASSERT_TRUE(link.ok());
    // A confirmation has no body to send, but its answer is still read, so a refusal reaches the
    // caller.
    link.sim.control({{"cmd", "fault"}, {"verb", "confirm_hl7"}, {"reply", "NO"}});
    auto connection = link.connection();
    EXPECT_THAT(thrown([&] { connection.confirmOutboundHL7({}); }), HasError(Code::ConnNo));
}

// A bar starts a new field and "|~~" closes a line, so a value that contains them could change
// what the service reads. Such values are refused, not escaped; only the reason given to
// failedRouting is blanked instead. The token is checked like the rest, and in a heartbeat "&" is
// refused too, because it separates the entries.
TEST(Requests, ValuesThatCouldForgeALineAreRefusedAndNothingIsSent) {
    const TestFile file("dicom");
    const struct {
        const char* name;
        std::string token;
        std::function<void(Connection&)> call;
    } cases[] = {
        {"AE title with a bar", "T",
         [&](Connection& c) {
             auto f = file.open();
             c.sendDICOM(f, "N", AETitles("A|B", "C"), "127.0.0.1");
         }},
        {"AE title with a CR", "T", [](Connection& c) { c.checkCECHO(AETitles("A", "B\rC")); }},
        {"name with a bar", "T",
         [&](Connection& c) {
             auto f = file.open();
             c.sendDICOM(f, "x|~~", AETitles("A", "B"), "127.0.0.1");
         }},
        {"id", "T", [](Connection& c) { c.confirmRouting(routed("1|~~", "u")); }},
        {"uri", "T",
         [&](Connection& c) {
             // The target is opened before the call, but the uri is refused before anything is
             // fetched into it.
             quarn::file::Stream out((file.folder.path() / "out").string(), writeMode);
             (void)c.fetchDICOM(routed("1", "u\n"), out);
         }},
        {"outbound id", "T",
         [](Connection& c) {
             HL7OutboundMessage m;
             m.id = "7|x";
             c.confirmOutboundHL7(m);
         }},
        {"heartbeat value with &", "T", [](Connection& c) { (void)c.heartbeat({{"embedded_type", "a&acct=x"}}); }},
        {"token", "T|x", [](Connection& c) { (void)c.checkExternalRouting(); }},
        {"worklist query with a bar", "T", [](Connection& c) { (void)c.searchWorklist("a=1|~~"); }},
        {"worklist query with a LF", "T", [](Connection& c) { (void)c.searchWorklist("a=1\nT|x"); }},
        {"worklist query with a NUL", "T",
         [](Connection& c) { (void)c.searchWorklist(std::string_view("a=1\0b", 5)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The token belongs to the link, so the row with a bad token needs a simulator of its own.
        SimLink link(c.token);
        ASSERT_TRUE(link.ok());
        auto connection = link.connection();
        const Error e = thrown([&] { c.call(connection); });
        EXPECT_THAT(e, HasError(Code::InvalidParam, HasSubstr("cannot be sent to the cloud service")));
        // The error must not quote the refused value. "T|x" is the token in one row and part of
        // the worklist query with the line feed in another.
        EXPECT_THAT(std::string(e.what()), testing::Not(HasSubstr("T|x")));
        // There is no event to wait for when nothing is sent, so this gives a stray line time to
        // arrive before the list is read.
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(link.sim.control({{"cmd", "received"}})["received"].empty());
    }
}

// The count returned by fetchDICOM and the content on disk are checked separately, since either
// could be wrong alone.
TEST(Requests, Downloads) {
    SimLink link;
    ASSERT_TRUE(link.ok());
    const std::string bytes = randomBytes(3 << 20);
    link.sim.control({{"cmd", "file"}, {"uri", "u1"}, {"data_b64", ""}});
    const TestFile source(bytes);
    // The simulator is given the path and not the bytes, so the source file has to exist for as
    // long as u2 is fetched, including the short download at the end.
    link.sim.control({{"cmd", "file"}, {"uri", "u2"}, {"path", source.path.string()}});
    quarn::test::TempFolder out;
    const struct {
        const char* uri;
        std::string content;
    } cases[] = {{"u1", ""}, {"u2", bytes}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        const auto target = out.path() / c.uri;
        quarn::file::Stream file(target.string(), writeMode);
        auto connection = link.connection();
        EXPECT_EQ(connection.fetchDICOM(routed("1", c.uri), file).count(), c.content.size());
        // Closed before the file is read back, so that no bytes are still waiting in the stream.
        file.close();
        EXPECT_EQ(readFile(target), c.content);
    }
    // The simulator now sends one byte too few. That has to be an error, because a file cut short
    // would otherwise pass for a complete one.
    link.sim.control({{"cmd", "fault"}, {"verb", "fetch"}, {"short_by", 1}});
    quarn::file::Stream file((out.path() / "short").string(), writeMode);
    auto connection = link.connection();
    EXPECT_THAT(thrown([&] { (void)connection.fetchDICOM(routed("1", "u2"), file); }), HasError(Code::EndOfFile));
}

/// What a request does with a reply body the simulator is told to send.
TEST(Requests, RepliesAndTheirShapes) {
    using Json = nlohmann::json;
    // The same body fails in different ways. For "{}", downlink and studies give an Error with
    // FromJson, while outbound HL7 and the worklist let the JSON library's out_of_range through.
    // For "[]", downlink and the worklist give its type_error. A caller that catches only Error
    // would therefore miss some bad replies, and the predicates take std::exception for that
    // reason.
    const struct {
        const char* verb;
        std::string body;
        std::function<std::size_t(Connection&)> call;  // the number of items returned
        std::size_t items;
        std::function<bool(const std::exception&)> fails;  // null: passes
    } cases[] = {
        {"downlink", R"({"routings":[{"id":1,"uri":"u","path":"p"},{"id":"2","uri":"v","path":"q"}]})",
         [](Connection& c) { return c.checkDownlinkRoutings(2).size(); }, 2, nullptr},
        {"downlink", R"({"routings":[]})", [](Connection& c) { return c.checkDownlinkRoutings(2).size(); }, 0, nullptr},
        {"downlink", "{}", [](Connection& c) { return c.checkDownlinkRoutings(2).size(); }, 0,
         [](const std::exception& e) {
             // The cast gives null for an exception of the JSON library, so a row that expects an
             // Error fails instead of misreading one.
             const auto* q = dynamic_cast<const Error*>(&e);
             return q && q->is(Code::FromJson) && q->message().starts_with("Attempt to parse vector from a non-array");
         }},
        {"downlink", "[]", [](Connection& c) { return c.checkDownlinkRoutings(2).size(); }, 0,
         [](const std::exception& e) { return dynamic_cast<const Json::type_error*>(&e) != nullptr; }},
        {"downlink", R"({"routings":[{"id":1,"uri":"u","path":"p"},{"id":2,"uri":3,"path":"q"}]})",
         [](Connection& c) { return c.checkDownlinkRoutings(2).size(); }, 0,
         [](const std::exception& e) {
             // The first routing is good, but the number as the second uri fails the request, so
             // the caller does not get half a list.
             const auto* q = dynamic_cast<const Error*>(&e);
             return q && q->is(Code::JsonType);
         }},
        {"downlink", "not json", [](Connection& c) { return c.checkDownlinkRoutings(2).size(); }, 0,
         [](const std::exception& e) { return dynamic_cast<const Error*>(&e) != nullptr; }},
        {"outbound_hl7", "", [](Connection& c) { return c.checkOutboundHL7(20).size(); }, 0, nullptr},
        {"outbound_hl7", R"({"hl7_outbound_messages":[{"id":5,"outbound_message":"MSH|x"}]})",
         [](Connection& c) { return c.checkOutboundHL7(20).size(); }, 1, nullptr},
        {"outbound_hl7", "{}", [](Connection& c) { return c.checkOutboundHL7(20).size(); }, 0,
         [](const std::exception& e) { return dynamic_cast<const Json::out_of_range*>(&e) != nullptr; }},
        {"outbound_hl7", "{}", [](Connection& c) { return c.checkOutboundHL7(0).size(); }, 0,
         [](const std::exception& e) {
             // The limit on the body depends on the number of messages asked for: with 0 even the
             // two bytes of "{}" are too many, while with 20 the same body is read and fails on
             // its missing member.
             const auto* q = dynamic_cast<const Error*>(&e);
             return q && q->is(Code::ReadLimitExceeded);
         }},
        {"external", "0|title|NONE", [](Connection& c) { return std::size_t{c.checkExternalRouting().has_value()}; },
         0, nullptr},
        {"external", "0|title|NONE|more",
         [](Connection& c) { return std::size_t{c.checkExternalRouting().has_value()}; }, 1, nullptr},
        {"external", "12|AE1", [](Connection& c) { return std::size_t{c.checkExternalRouting().has_value()}; }, 0,
         [](const std::exception& e) {
             // "0|title|NONE" above means no route, and a fourth field turns it back into a route.
             // Two fields are an error, not the absence of a route, and the message repeats the
             // payload.
             const auto* q = dynamic_cast<const Error*>(&e);
             return q && q->is(Code::NotFound) && q->message() == "invalid external routing payload 12|AE1";
         }},
        {"studies", R"({"studies":[{"a":1},2]})", [](Connection& c) { return c.getStudiesSince({}).size(); }, 2,
         nullptr},
        {"studies", R"({})", [](Connection& c) { return c.getStudiesSince({}).size(); }, 0,
         [](const std::exception& e) {
             const auto* q = dynamic_cast<const Error*>(&e);
             return q && q->is(Code::FromJson);
         }},
        {"worklist", R"({"worklist_response":[{"x":"y"}]})",
         [](Connection& c) { return c.searchWorklist("a=1").size(); }, 1, nullptr},
        {"worklist", R"([])", [](Connection& c) { return c.searchWorklist("a=1").size(); }, 0,
         [](const std::exception& e) { return dynamic_cast<const Json::type_error*>(&e) != nullptr; }},
        {"worklist", R"({})", [](Connection& c) { return c.searchWorklist("a=1").size(); }, 0,
         [](const std::exception& e) { return dynamic_cast<const Json::out_of_range*>(&e) != nullptr; }},
    };
    SimLink link;
    ASSERT_TRUE(link.ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.verb) + " " + c.body);
        // Clears whatever fault the previous row left, for instance one whose request failed
        // before using it up.
        link.sim.control({{"cmd", "clear_faults"}});
        link.sim.control({{"cmd", "fault"}, {"verb", c.verb}, {"body", c.body}, {"count", 1}});
        auto connection = link.connection();
        try {
            EXPECT_EQ(c.call(connection), c.items);
            // Reached only when the call did not throw, so a row that has a predicate must fail
            // here.
            EXPECT_FALSE(c.fails) << "no error";
        } catch (const std::exception& e) {
            // An ASSERT, because calling an empty std::function in the next line would itself
            // throw.
            ASSERT_TRUE(c.fails) << e.what();
            EXPECT_TRUE(c.fails(e)) << e.what();
        }
    }
}

TEST(Requests, AReplyNestedTooDeepFailsItsRequestBeforeAnythingWalksIt) {
    // 150,000 nested arrays (300 KB) overflow the stack of whatever copies or
    // writes the document recursively.
    const std::string deep = std::string(150'000, '[') + std::string(150'000, ']');
    // The depth is placed both directly in the expected member and inside an array in it, so the
    // limit is not tied to one shape. The bodies stay near 300 KB, far below the 64 MiB limit, and
    // so it is the depth that stops them.
    const struct {
        const char* verb;
        std::string body;
        std::function<void(Connection&)> call;
    } cases[] = {
        {"studies", R"({"studies":)" + deep + "}", [](Connection& c) { (void)c.getStudiesSince({}); }},
        {"studies", R"({"studies":[)" + deep + "]}", [](Connection& c) { (void)c.getStudiesSince({}); }},
        {"worklist", R"({"worklist_response":[)" + deep + "]}", [](Connection& c) { (void)c.searchWorklist("a=1"); }},
        {"downlink", R"({"routings":)" + deep + "}", [](Connection& c) { (void)c.checkDownlinkRoutings(2); }},
        {"outbound_hl7", R"({"hl7_outbound_messages":[)" + deep + "]}",
         [](Connection& c) { (void)c.checkOutboundHL7(20); }},
    };
    SimLink link;
    ASSERT_TRUE(link.ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verb);
        link.sim.control({{"cmd", "clear_faults"}});
        link.sim.control({{"cmd", "fault"}, {"verb", c.verb}, {"body", c.body}, {"count", 1}});
        auto connection = link.connection();
        // Each request gives the same Error with JsonParse, although other bad replies reach the
        // caller as exceptions of the JSON library.
        EXPECT_THAT(thrown([&] { c.call(connection); }),
                    HasError(Code::JsonParse, HasSubstr("nests arrays or objects deeper than 128 levels")));
    }
}

// 64 MiB is 67108864 bytes, and the announced size is one more. The body that follows has only two
// bytes, so the error can come only from the announcement; the size in the message shows which
// number was judged.
TEST(Requests, ASizedJsonReplyOver64MiBIsRefusedBeforeItIsRead) {
    SimLink link;
    ASSERT_TRUE(link.ok());
    link.sim.control({{"cmd", "fault"}, {"verb", "downlink"}, {"size_text", "67108865"}, {"body", "{}"}});
    auto connection = link.connection();
    EXPECT_THAT(thrown([&] { (void)connection.checkDownlinkRoutings(1); }),
                HasError(Code::ReadLimitExceeded, HasSubstr("67108865")));
}

// Unlike the other requests, this one hands its error back in the result. The code also differs:
// NO at the prelude is ConnNo here, while an upload refused at the same point throws
// ConnectFailed.
TEST(Requests, CheckNetworkReturnsItsResult) {
    SimLink link;
    ASSERT_TRUE(link.ok());
    {
        auto connection = link.connection();
        const auto took = connection.checkNetwork();
        ASSERT_THAT(took, IsOk());
        EXPECT_GT(took->count(), 0);
    }
    link.sim.control({{"cmd", "fault"}, {"verb", "prelude"}, {"reply", "NO"}});
    auto connection = link.connection();
    EXPECT_THAT(connection.checkNetwork(), HasError(Code::ConnNo));
}

// Collects the text of errors and log records from a good upload, two refused ones and a refused
// heartbeat value, then searches all of it for the three values. The token is a distinctive one
// because the default "T" would turn up in ordinary words.
TEST(Requests, TheTokenSecretAndKeyNeverReachARecordOrAnError) {
    const std::string token = "tok-5ecret-4711";
    SimLink link(token);
    ASSERT_TRUE(link.ok());
    const auto keys = quarn::crypto::legacy::loadCloudKeys(link.sim.dataFolder());
    ASSERT_THAT(keys, IsOk());
    // Derived from the token and the loaded keys, so that the key itself can be searched for and
    // not just its ingredients.
    const std::string key = quarn::conn::derivePSK(token, keys->pskSecret.reveal(), keys->des);
    quarn::test::ScopedCapture capture;
    // The most talkative setting, with all the topics on, so that records normally filtered out
    // are searched as well.
    quarn::log::options().level = quarn::log::Level::Debug;
    for (auto& t : quarn::log::options().enabledTopics) t = true;

    std::vector<std::string> texts;
    const TestFile file("dicom");
    {
        auto stream = file.open();
        auto connection = link.connection();
        connection.sendDICOM(stream, "N", AETitles("A", "B"), "127.0.0.1");
    }
    // One refusal before the request line and one after it, since the two fail with different
    // errors and so with different texts.
    for (const char* verb : {"prelude", "dicom"}) {
        link.sim.control({{"cmd", "fault"}, {"verb", verb}, {"reply", "NO"}, {"count", 1}});
        auto stream = file.open();
        auto connection = link.connection();
        texts.push_back(thrown([&] { connection.sendDICOM(stream, "N", AETitles("A", "B"), "127.0.0.1"); }).what());
    }
    {
        auto connection = link.connection();
        texts.push_back(thrown([&] { (void)connection.heartbeat({{"embedded_type", "x&y"}}); }).what());
    }
    // Without any record the search below would pass while checking nothing.
    ASSERT_FALSE(capture.records().empty());
    for (const auto& r : capture.records()) {
        std::string text = r.message;
        // The fields are kept apart from the message, so they are added here; a value logged as a
        // field would otherwise go unnoticed.
        for (const auto& [name, value] : r.fields) text += " " + name + "=" + value.dump();
        texts.push_back(text);
    }
    for (const auto& text : texts) {
        EXPECT_THAT(text, testing::Not(HasSubstr(token)));
        EXPECT_THAT(text, testing::Not(HasSubstr(quarn::test::CloudSim::pskSecret)));
        EXPECT_THAT(text, testing::Not(HasSubstr(key)));
    }
}

} // namespace
