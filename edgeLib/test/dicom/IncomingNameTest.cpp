// The incoming file names of the DICOM listener, written and read back, and the
// checks that keep outside UIDs and AE titles out of paths and cloud lines.

#include "edgeLib/service/dicom/cstore.h"
#include "quarnLib/string/base64.h"
#include "quarnLib/test/support/ErrorMatchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace edge::service::dcm::internal;
using quarn::test::HasError;
using quarn::test::IsOk;
using Url = quarn::string::Base64UrlUnpadded;

// The stem joins the fields with the byte 0x7F and encodes the whole, so reading back means
// decoding first and then splitting at that byte.
TEST(IncomingNameTest, AWrittenStemReadsBackItsFields) {
    const quarn::conn::AETitles titles("MODALITY", "FERROW");
    const auto stem = incomingFileStem(titles, "10.1.2.3", "140213987654321");
    EXPECT_THAT(stem, ::testing::MatchesRegex("[A-Za-z0-9_-]+"));
    // Two stems of the same association must differ, or a second instance would take the file name
    // of the first.
    EXPECT_NE(stem, incomingFileStem(titles, "10.1.2.3", "140213987654321")) << "16 fresh random bytes each time";

    // Five parts: the AE titles, the peer, the association and 16 random bytes.
    const auto decoded = quarn::string::base64Decode<Url>(stem);
    ASSERT_TRUE(decoded.hasValue());
    // Built with an explicit length, because the random tail may hold zero bytes.
    const std::string bytes(reinterpret_cast<const char*>(decoded->data()), decoded->size());
    // 9 + 7 + 9 + 16 = 41 bytes, each field counted with its 0x7F. The literals are split because
    // a hex escape takes every hex digit after it: "\x7FFERROW" would swallow the F.
    EXPECT_EQ(bytes.substr(0, 41), std::string("MODALITY\x7F" "FERROW\x7F" "10.1.2.3\x7F" "140213987654321\x7F"));
    EXPECT_EQ(bytes.size(), 41U + 16U);

    const auto parsed = parseIncomingStem(stem);
    ASSERT_TRUE(parsed.hasValue());
    // The outer result says whether the stem could be decoded, the inner optional whether its
    // fields make a name.
    ASSERT_TRUE(parsed->has_value());
    EXPECT_EQ((*parsed)->aeTitles.calling, "MODALITY");
    EXPECT_EQ((*parsed)->aeTitles.called, "FERROW");
    EXPECT_EQ((*parsed)->peer, "10.1.2.3");
}

TEST(IncomingNameTest, StemForms) {
    const auto encode = [](const std::string& bytes) {
        return quarn::string::base64Encode<Url>(quarn::string::StrView(bytes));
    };
    struct Case {
        std::string stem;
        // Name gives fields, Skip an empty optional without an error, Invalid an error.
        enum { Name, Skip, Invalid } outcome;
        const char* calling = "";
        const char* peer = "";
    };
    for (const Case& c : {
             // A plain stem needs exactly four fields, which may be empty. An encoded one is split
             // at its first four separators only, since its random tail may contain 0x7F too. The
             // last two cases have no separator and are no base64 either: one has characters
             // outside the alphabet, the other is too short for a byte.
             Case{"A\x7F" "B\x7F" "1.2.3.4\x7F" "77", Case::Name, "A", "1.2.3.4"},
             Case{"A\x7F" "B\x7F" "1.2.3.4", Case::Skip},
             Case{"A\x7F" "B\x7F" "1.2.3.4\x7F" "77\x7F" "x", Case::Skip},
             Case{"\x7F\x7F\x7F", Case::Name, "", ""},
             Case{encode("A\x7F" "B\x7F" "peer\x7F" "9\x7F" "r\x7F" "r"), Case::Name, "A", "peer"},
             Case{encode("A\x7F" "B\x7F" "peer"), Case::Skip},
             Case{"notes.txt~", Case::Invalid},
             Case{"a", Case::Invalid},
         }) {
        SCOPED_TRACE(c.stem);
        const auto parsed = parseIncomingStem(c.stem);
        if (c.outcome == Case::Invalid) {
            EXPECT_FALSE(parsed.hasValue());
            continue;
        }
        ASSERT_TRUE(parsed.hasValue());
        ASSERT_EQ(parsed->has_value(), c.outcome == Case::Name);
        if (c.outcome == Case::Name) {
            EXPECT_EQ((*parsed)->aeTitles.calling, c.calling);
            EXPECT_EQ((*parsed)->peer, c.peer);
        }
    }
}

TEST(IncomingNameTest, UnsafeUIDsAndAETitlesAreRefused) {
    // 64 characters is the longest UID accepted; one more digit is refused below.
    const std::string uid64(64, '1');
    for (const std::string& uid : {std::string("1.2.840.10008.1"), uid64}) EXPECT_THAT(checkSOPInstanceUID(uid), IsOk());
    for (const std::string& uid : {std::string(), std::string("../x"), uid64 + "1", std::string("1.2\n3"),
                                   std::string("1.2/3"), std::string("1.2 ")})
        EXPECT_THAT(checkSOPInstanceUID(uid), HasError(quarn::error::Code::InvalidParam)) << uid;

    for (const std::string& title : {std::string("STORESCU"), std::string("A B-C_1"), std::string(16, 'X')})
        EXPECT_THAT(checkAETitle(title), IsOk());
    // A '|' would add a field to a cloud line, and 0x7F would shift the fields of a stem. 16
    // characters pass, 17 do not.
    for (const std::string& title :
         {std::string(), std::string("A|B"), std::string("A\\B"), std::string("A\rB"), std::string("A\x7F"),
          std::string(17, 'X')})
        EXPECT_THAT(checkAETitle(title), HasError(quarn::error::Code::InvalidParam)) << title;
}

} // namespace
