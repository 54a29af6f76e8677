// The screen of an association's command sets: a command set nested too deep
// (or too large) is refused before its last PDU is whole, however the bytes come
// in; data sets and other PDUs pass untouched.

#include "libquarncom/dcmtk/nesting.h"
#include "libquarncom/dicom/commandScreen.h"
#include "libquarncom/test/support/nested.h"
#include "quarnLib/test/support/ErrorMatchers.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcobject.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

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

/// Feeds `stream` in pieces of `chunk` bytes; the offset after the piece that
/// was refused, none when everything passed.
std::optional<std::size_t> refusedAt(CommandScreen& screen, const std::string& stream, std::size_t chunk) {
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        const std::size_t n = std::min(chunk, stream.size() - at);
        if (screen.feed(reinterpret_cast<const unsigned char*>(stream.data() + at), n)) return at + n;
    }
    return std::nullopt;
}

class CommandScreenTest : public ::testing::Test {
protected:
    // As the gateway reads command sets (quarncom::init).
    void SetUp() override { dcmIgnoreParsingErrors.set(OFTrue); }
    void TearDown() override { dcmIgnoreParsingErrors.set(OFFalse); }
};

TEST_F(CommandScreenTest, ADeepCommandSetIsRefusedBeforeItsFirstPduIsWholeHoweverTheBytesArrive) {
    const std::string association("\x01\x00\x00\x00\x00\x04" "abcd", 10); // another PDU, passed over
    const std::string deep = pdus(commandSet(8000), true);
    const std::size_t firstPdu = association.size() + 6 + 16384;
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
        SCOPED_TRACE(chunk);
        CommandScreen screen;
        const auto refused = refusedAt(screen, association + deep, chunk);
        ASSERT_TRUE(refused.has_value());
        // The toolkit parses a fragment only once its PDU is whole: the read that
        // completes the first one fails.
        EXPECT_LT(*refused - std::min(chunk, *refused), firstPdu);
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
    CommandScreen screen;
    const std::string stream = pdus(large, true);
    EXPECT_TRUE(refusedAt(screen, stream, 65536).has_value());
    EXPECT_THAT(screen.feed(reinterpret_cast<const unsigned char*>("\x04"), 1),
                HasError(Code::InvalidRequest, HasSubstr("A command set larger than 1048576 bytes")));
}

} // namespace
