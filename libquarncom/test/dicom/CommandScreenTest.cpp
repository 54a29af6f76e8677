// The screen of an association's command sets: a command set nested too deep
// (or too large) is refused before any of it is handed on, however the bytes
// come in; what is handed on has one PDV per P-DATA-TF, the command set whole
// where the maximum PDU length allows, data sets and other PDUs as they came.

#include "libquarncom/dcmtk/nesting.h"
#include "libquarncom/dicom/commandScreen.h"
#include "libquarncom/test/support/nested.h"
#include "quarnLib/test/support/ErrorMatchers.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcobject.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using edge::dicom::CommandScreen;
using quarn::error::Code;
using quarn::test::HasError;
using quarn::test::IsOk;
using quarncom::test::Encoding;
using ::testing::HasSubstr;

std::string bigEndian32(std::uint32_t v) {
    return {char(v >> 24), char(v >> 16 & 0xFF), char(v >> 8 & 0xFF), char(v & 0xFF)};
}

/// `bytes` as P-DATA-TF PDUs of one PDV each, fragments of at most `piece`
/// bytes; `command` sets the PDVs' command bit, the last has its last bit.
std::string pdus(const std::string& bytes, bool command, std::size_t piece = 16378) {
    std::string out;
    std::size_t at = 0;
    do {
        const std::size_t n = std::min(piece, bytes.size() - at);
        const bool last = at + n == bytes.size();
        const std::string item = bigEndian32(static_cast<std::uint32_t>(n + 2)) + char(1) +
                                 char((command ? 1 : 0) | (last ? 2 : 0)) + bytes.substr(at, n);
        out += std::string("\x04\x00", 2) + bigEndian32(static_cast<std::uint32_t>(item.size())) + item;
        at += n;
    } while (at < bytes.size());
    return out;
}

/// A command set whose one status detail element nests `levels` sequences.
std::string commandSet(std::size_t levels) {
    return quarncom::test::nestedDataSet(
        {.levels = levels, .encoding = Encoding::ImplicitLittle, .group = 0x0000, .element = 0x7777});
}

/// What the screen hands on, taken in pieces of 5 bytes.
std::string takeAll(CommandScreen& screen) {
    std::string out;
    unsigned char piece[5];
    while (const std::size_t n = screen.take(piece, sizeof piece)) out.append(reinterpret_cast<char*>(piece), n);
    return out;
}

/// Feeds `stream` in pieces of `chunk` bytes, appending what is handed on to
/// `out` (if given); the offset after the piece that was refused, none when
/// everything passed.
std::optional<std::size_t> refusedAt(CommandScreen& screen, const std::string& stream, std::size_t chunk,
                                     std::string* out = nullptr) {
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        const std::size_t n = std::min(chunk, stream.size() - at);
        const bool refused =
            static_cast<bool>(screen.feed(reinterpret_cast<const unsigned char*>(stream.data() + at), n));
        const std::string handed = takeAll(screen);
        if (out != nullptr) *out += handed;
        if (refused) return at + n;
    }
    return std::nullopt;
}

/// One PDV item, and a P-DATA-TF holding `items`.
std::string item(const std::string& data, unsigned char control, char context = 1) {
    return bigEndian32(static_cast<std::uint32_t>(data.size() + 2)) + context + static_cast<char>(control) + data;
}
std::string pdu(const std::string& items) {
    return std::string("\x04\x00", 2) + bigEndian32(static_cast<std::uint32_t>(items.size())) + items;
}

class CommandScreenTest : public ::testing::Test {
protected:
    // As the gateway reads command sets (quarncom::init).
    void SetUp() override { dcmIgnoreParsingErrors.set(OFTrue); }
    void TearDown() override { dcmIgnoreParsingErrors.set(OFFalse); }
};

TEST_F(CommandScreenTest, ADeepCommandSetIsRefusedBeforeAnyOfItIsHandedOnHoweverTheBytesArrive) {
    const std::string association("\x01\x00\x00\x00\x00\x04" "abcd", 10); // another PDU, passed over
    const std::string deep = pdus(commandSet(8000), true);
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
        SCOPED_TRACE(chunk);
        CommandScreen screen;
        std::string handed;
        const auto refused = refusedAt(screen, association + deep, chunk, &handed);
        ASSERT_TRUE(refused.has_value());
        // The toolkit parses each fragment as it gets it: it gets none.
        EXPECT_EQ(handed, association);
        // Refused for good.
        const unsigned char more[2] = {0x04, 0x00};
        EXPECT_THAT(screen.feed(more, 2), HasError(Code::InvalidRequest, HasSubstr("nested deeper than 128")));
    }
}

TEST_F(CommandScreenTest, CommandsAtTheBoundDataSetsAndOtherPdusPass) {
    // A command at the bound in small fragments, then a deep data set (the
    // data set's reader checks it), then a release request, twice over.
    const std::string release("\x05\x00\x00\x00\x00\x04\x00\x00\x00\x00", 10);
    const std::string stream =
        pdus(commandSet(quarncom::maxSequenceNesting), true, 100) +
        pdus(quarncom::test::nestedDataSet({.levels = 40000, .encoding = Encoding::ImplicitLittle}), false) + release;
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{13}, std::size_t{1} << 20}) {
        SCOPED_TRACE(chunk);
        CommandScreen screen;
        EXPECT_EQ(refusedAt(screen, stream + stream, chunk), std::nullopt);
    }
}

TEST_F(CommandScreenTest, ACommandSetLargerThanAnyIsRefused) {
    std::string large;
    while (large.size() <= CommandScreen::maxCommandBytes)
        large += quarncom::test::internal::element(0x0000, 0x0902, "LO", std::string(4000, 'x'), true, false);
    const std::string stream = pdus(large, true);
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, stream.size()}) {
        SCOPED_TRACE(chunk);
        CommandScreen screen;
        std::string handed;
        EXPECT_TRUE(refusedAt(screen, stream, chunk, &handed).has_value());
        EXPECT_EQ(handed, "");
        EXPECT_THAT(screen.feed(reinterpret_cast<const unsigned char*>("\x04"), 1),
                    HasError(Code::InvalidRequest, HasSubstr("A command set larger than 1048576 bytes")));
    }
}

// The toolkit reads past the PDVs that follow a command set's last fragment in
// its P-DATA-TF, and loses a command set cut at odd offsets: each PDV
// goes on in a P-DATA-TF of its own, its bytes as they came, the command set
// whole in one PDV where the maximum PDU length allows, else in PDVs as long as
// it allows. Other PDUs and an empty P-DATA-TF pass as they came.
TEST_F(CommandScreenTest, EachPdvIsHandedOnInAPduOfItsOwn) {
    const std::string command = commandSet(3);
    const std::string dataSet = quarncom::test::nestedDataSet({.levels = 2, .encoding = Encoding::ImplicitLittle});
    const std::string a = dataSet.substr(0, 30), b = dataSet.substr(30, 31), c = dataSet.substr(61);
    const std::string release("\x05\x00\x00\x00\x00\x04\x00\x00\x00\x00", 10);
    const std::string emptyData("\x04\x00\x00\x00\x00\x00", 6);
    // A command set of 10,000 bytes; a PDU of 4,096 holds 4,090 of them.
    const std::string large =
        quarncom::test::internal::element(0x0000, 0x0902, "LO", std::string(9992, 'x'), true, false);
    // One of the 4,090 bytes a PDU of 4,096 holds.
    const std::string exact =
        quarncom::test::internal::element(0x0000, 0x0902, "LO", std::string(4082, 'x'), true, false);
    struct Case {
        const char* what;
        std::uint32_t maxPDU;
        std::string in;
        std::string out;
    };
    const std::string apart = pdu(item(command, 3)) + pdu(item(a, 0)) + pdu(item(b, 0)) + pdu(item(c, 2));
    const std::vector<Case> cases = {
        {"one PDV a PDU", 0, apart + release, apart + release},
        {"the command and every data PDV in one PDU", 0,
         pdu(item(command, 3) + item(a, 0) + item(b, 0) + item(c, 2)) + emptyData, apart + emptyData},
        {"data PDVs two a PDU", 16384, pdu(item(command, 3)) + pdu(item(a, 0) + item(b, 0)) + pdu(item(c, 2)), apart},
        {"the command in fragments cut at odd offsets, one empty", 16384,
         pdu(item(command.substr(0, 3), 1)) + pdu(item(command.substr(3, 11), 1) + item("", 1)) +
             pdu(item(command.substr(14), 3) + item(a, 0)) + pdu(item(b, 0) + item(c, 2)),
         apart},
        {"a command set too long for the maximum", 4096, pdus(large, true, 100),
         pdu(item(large.substr(0, 4090), 1)) + pdu(item(large.substr(4090, 4090), 1)) +
             pdu(item(large.substr(8180), 3))},
        {"a command set as long as the maximum allows", 4096, pdus(exact, true, 1000), pdu(item(exact, 3))},
    };
    for (const Case& t : cases) {
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, t.in.size()}) {
            SCOPED_TRACE(testing::Message() << t.what << ", in pieces of " << chunk);
            CommandScreen screen(t.maxPDU);
            std::string handed;
            EXPECT_EQ(refusedAt(screen, t.in, chunk, &handed), std::nullopt);
            EXPECT_EQ(handed, t.out);
        }
    }
}

// What the toolkit would refuse, or what could not be handed on in order, is refused.
TEST_F(CommandScreenTest, PdusThatCannotBeHandedOnAreRefused) {
    const std::string command = commandSet(0);
    struct Case {
        const char* what;
        std::string in;
        const char* refusedAs;
    };
    const std::vector<Case> cases = {
        {"a PDV longer than its PDU", pdu(item(command, 3)).substr(0, 6) + bigEndian32(200) + "\x01\x03" + command,
         "does not fit"},
        {"a PDU ending inside a PDV's header", pdu(item(command, 3) + std::string(3, '\0')), "do not fill it"},
        {"a data PDV inside a command set", pdu(item(command.substr(0, 4), 1)) + pdu(item("ab", 2)),
         "inside a command set"},
        {"a command set changing context", pdu(item(command.substr(0, 4), 1)) + pdu(item(command.substr(4), 3, 3)),
         "change presentation context"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.what);
        CommandScreen screen;
        std::string handed;
        EXPECT_TRUE(refusedAt(screen, t.in, 1, &handed).has_value());
        EXPECT_EQ(handed, "");
        EXPECT_THAT(screen.feed(reinterpret_cast<const unsigned char*>("\x04"), 1),
                    HasError(Code::InvalidRequest, HasSubstr(t.refusedAs)));
    }
}

// A connection times each PDU from its first byte to its last: the screen tells
// which one is under way (counted from 1), 0 between PDUs, and a new number as
// soon as the next PDU begins, in the same read as the end of the last one too;
// and its length as its header declares it (header counted) once that header is
// whole, through its PDVs' headers too, 0 before.
TEST_F(CommandScreenTest, ThePduUnderWayIsKnownFromItsFirstByteToItsLast) {
    const std::string command = pdu(item(commandSet(0), 3));
    const std::string data = pdu(item("abcd", 2));
    const std::string release("\x05\x00\x00\x00\x00\x04\x00\x00\x00\x00", 10);
    const std::string stream = command + data + release;
    const auto bytes = [&](std::size_t at) { return reinterpret_cast<const unsigned char*>(stream.data() + at); };
    const std::vector<std::size_t> ends = {command.size(), command.size() + data.size(), stream.size()};

    CommandScreen screen;
    EXPECT_EQ(screen.pduUnderWay(), 0u);
    for (std::size_t at = 0; at < stream.size(); ++at) {
        ASSERT_THAT(screen.feed(bytes(at), 1), IsOk());
        (void)takeAll(screen);
        const auto whole = static_cast<std::uint64_t>(std::count_if(ends.begin(), ends.end(), [&](std::size_t end) {
            return end <= at + 1;
        }));
        const bool between = std::find(ends.begin(), ends.end(), at + 1) != ends.end();
        EXPECT_EQ(screen.pduUnderWay(), between ? 0 : whole + 1) << "after byte " << at;
        const std::size_t begin = whole == 0 ? 0 : ends[whole - 1];
        const bool headerWhole = !between && at + 1 - begin >= 6;
        EXPECT_EQ(screen.pduUnderWayLength(), headerWhole ? ends[whole] - begin : 0) << "after byte " << at;
    }

    CommandScreen read;
    ASSERT_THAT(read.feed(bytes(0), ends[0] + 1), IsOk());
    EXPECT_EQ(read.pduUnderWay(), 2u);
    ASSERT_THAT(read.feed(bytes(ends[0] + 1), ends[1] + 2 - (ends[0] + 1)), IsOk());
    EXPECT_EQ(read.pduUnderWay(), 3u);
    ASSERT_THAT(read.feed(bytes(ends[1] + 2), stream.size() - (ends[1] + 2)), IsOk());
    EXPECT_EQ(read.pduUnderWay(), 0u);
}

} // namespace

namespace {

// A connection times each DIMSE message from its first PDV to its last
// fragment: the screen tells which one is under way (counted from 1) once its
// first PDV's header is whole, 0 between messages, the PDU that header came in,
// and the bytes fed since that header's first byte (later PDUs' headers
// counted), however the PDUs split the messages: a command set in two PDUs, the
// second of which opens the data set too, and a data set over three PDUs.
TEST_F(CommandScreenTest, TheMessageUnderWayIsKnownFromItsFirstPdvToItsLastFragment) {
    const std::string command = commandSet(0);
    ASSERT_GT(command.size(), 20u);
    const std::string first = pdu(item(command.substr(0, 20), 0x01));
    const std::string second = pdu(item(command.substr(20), 0x03) + item("ab", 0x00));
    const std::string stream = first + second + pdu(item("cd", 0x00)) + pdu(item("ef", 0x02)) +
                               std::string("\x05\x00\x00\x00\x00\x04\x00\x00\x00\x00", 10);
    const auto bytes = [&](std::size_t at) { return reinterpret_cast<const unsigned char*>(stream.data() + at); };
    struct Message {
        std::size_t from; // its first PDV's header
        std::size_t end;  // after its last fragment
        std::uint64_t firstPdu;
    };
    const std::size_t commandEnd = first.size() + 6 + 6 + command.size() - 20;
    const std::vector<Message> messages = {{6, commandEnd, 1}, {commandEnd, stream.size() - 10, 2}};

    CommandScreen screen;
    EXPECT_EQ(screen.messageUnderWay(), 0u);
    for (std::size_t fed = 1; fed <= stream.size(); ++fed) {
        ASSERT_THAT(screen.feed(bytes(fed - 1), 1), IsOk());
        (void)takeAll(screen);
        std::uint64_t underWay = 0;
        std::uint64_t firstPdu = 0;
        std::uint64_t sinceFirst = 0;
        for (std::size_t m = 0; m < messages.size(); ++m)
            if (fed >= messages[m].from + 6 && fed < messages[m].end) {
                underWay = m + 1;
                firstPdu = messages[m].firstPdu;
                sinceFirst = fed - messages[m].from;
            }
        EXPECT_EQ(screen.messageUnderWay(), underWay) << "after " << fed << " bytes";
        EXPECT_EQ(screen.messageFirstPdu(), firstPdu) << "after " << fed << " bytes";
        EXPECT_EQ(screen.messageBytes(), sinceFirst) << "after " << fed << " bytes";
    }

    // Read at once: the command set ends and the data set begins in one read.
    CommandScreen read;
    ASSERT_THAT(read.feed(bytes(0), commandEnd + 8), IsOk());
    EXPECT_EQ(read.messageUnderWay(), 2u);
    EXPECT_EQ(read.messageBytes(), 8u);
    (void)takeAll(read);
    ASSERT_THAT(read.feed(bytes(commandEnd + 8), stream.size() - (commandEnd + 8)), IsOk());
    EXPECT_EQ(read.messageUnderWay(), 0u);
    EXPECT_EQ(read.messageBytes(), 0u);
}

} // namespace
