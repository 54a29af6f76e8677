// The HL7 message model: the parse rule (split at CR, empty pieces dropped, LF
// kept), the field table of getField with its four NotFound texts, the display
// form, and the text of the acknowledgement codes.

#include "edgeLib/hl7/Message.h"
#include "edgeLib/hl7/types.h"

#include "quarnLib/error/Code.h"
#include "quarnLib/string/fromString.h"
#include "quarnLib/string/render.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/test/support/ErrorMatchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace hl7_message_test {

using edge::hl7::AckCode;
using edge::hl7::Message;
using quarn::error::Code;
using quarn::test::HasError;

Message parsed(std::string_view text) { return quarn::fromString<Message>(text); }

// Copies the segments into strings of their own, so the result stays valid after a temporary
// Message passed in is gone.
std::vector<std::string> segmentsOf(const Message& m) { return {m.segments().begin(), m.segments().end()}; }

TEST(HL7MessageTest, SplitsAtCarriageReturnsAndDropsEmptyPieces) {
    struct Case {
        std::string text;
        std::vector<std::string> segments;
    };
    // In the fifth case the text splits into seven pieces, of which only "MSH|a" and "PID|b" are
    // not empty. A lone LF is one byte long and therefore stays a segment. The last case shows
    // that control bytes and bytes outside ASCII pass through unchanged.
    const std::vector<Case> cases = {
        {"", {}},
        {"\r\r", {}},
        {"MSH|a", {"MSH|a"}},
        {"MSH\r", {"MSH"}},
        {"\rMSH|a\r\r\rPID|b\r\r", {"MSH|a", "PID|b"}},
        // LF is not a separator: the second segment keeps it in front of its name.
        {"MSH|a\r\nPID|b\r\n", {"MSH|a", "\nPID|b", "\n"}},
        {"MSH|\x0b\x1c|\xc3\xa9\rZZZ", {"MSH|\x0b\x1c|\xc3\xa9", "ZZZ"}},
    };
    // PrintToString escapes the CRs and control bytes, which would garble a failure message.
    for (const Case& c : cases) EXPECT_EQ(segmentsOf(parsed(c.text)), c.segments) << testing::PrintToString(c.text);
}

TEST(HL7MessageTest, ParsesThroughBothTextForms) {
    Message fromStr;
    EXPECT_FALSE(quarn::string::convertFromString(fromStr, quarn::string::Str("MSH|a\rPID|b")).failed());
    Message fromView;
    EXPECT_FALSE(quarn::string::convertFromString(fromView, quarn::string::StrView("MSH|a\rPID|b")).failed());
    EXPECT_EQ(fromStr, fromView);
    // Equality alone would also hold for two empty messages, so the count shows that both were
    // really parsed.
    EXPECT_EQ(fromStr.segments().size(), 2u);
    auto checked = quarn::fromStringChecked<Message>(quarn::string::StrView("MSH|x"));
    ASSERT_TRUE(checked.hasValue());
    EXPECT_EQ(segmentsOf(*checked), std::vector<std::string>{"MSH|x"});
}

TEST(HL7MessageTest, FieldTable) {
    // The second PID is longer on purpose: its field 4 is "6", so a lookup that went on past the
    // first PID would find a value where the table expects an error.
    const Message m = parsed("MSH|^~\\&|SA|SF|RA|RF|T||ADT^A01|CTRL42|P|2.3\rPID|1||123\rPID|9|8|7|6");
    struct Case {
        const char* segment;
        // Unsigned, which is why index 0 of MSH wraps in the table's error text instead of turning
        // negative.
        std::uint64_t index;
        std::optional<std::string> value; // empty: the error text below
        std::string error;
    };
    // MSH indexes are one higher than the position after splitting at the separator, since HL7
    // counts the separator itself as MSH-1. CTRL42 is piece 9 and so MSH-10; MSH-13 asks for piece
    // 12 of 12 (0 to 11) and fails; MSH-0 becomes 0 - 1, which wraps to 18446744073709551615.
    // Other segments use the index as it is: PID-3 is piece 3. Names must match whole and in case,
    // so "msh" and "PI" find nothing.
    const std::vector<Case> cases = {
        {"MSH", 10, "CTRL42", ""},
        {"MSH", 9, "ADT^A01", ""},
        {"MSH", 8, "", ""},
        {"MSH", 2, "^~\\&", ""},
        {"MSH", 3, "SA", ""},
        {"MSH", 1, "MSH", ""},
        {"MSH", 12, "2.3", ""},
        {"PID", 3, "123", ""}, // only the first PID is consulted
        {"PID", 2, "", ""},
        {"PID", 1, "1", ""},
        {"PID", 0, "PID", ""},
        {"PID", 4, std::nullopt, "requested field 4 out of 4 fields"},
        {"MSH", 13, std::nullopt, "requested field 12 out of 12 fields"},
        {"MSH", 0, std::nullopt, "requested field 18446744073709551615 out of 12 fields"},
        {"OBX", 1, std::nullopt, "no corresponding segment"},
        {"msh", 1, std::nullopt, "no corresponding segment"},
        {"PI", 1, std::nullopt, "no corresponding segment"},
    };
    for (const Case& c : cases) {
        const auto field = m.getField(c.segment, c.index);
        // A present but empty field, such as MSH-8 or PID-2, is a success with the value ""; only
        // nullopt stands for an error.
        if (c.value) {
            // Must stop here on an error, as the next line dereferences the result.
            ASSERT_TRUE(field.hasValue()) << c.segment << "-" << c.index << ": " << field.error().what();
            EXPECT_EQ(*field, *c.value) << c.segment << "-" << c.index;
        } else {
            EXPECT_THAT(field, HasError(Code::NotFound, testing::Eq(c.error))) << c.segment << "-" << c.index;
        }
    }
}

TEST(HL7MessageTest, FieldLookupFailsOnShortOrMissingFirstSegment) {
    EXPECT_THAT(parsed("").getField("MSH", 10),
                HasError(Code::NotFound, testing::Eq("the message has no segments")));
    // An MSH segment does exist here, yet the lookup fails earlier: with 3 bytes there is no
    // fourth one to take the separator from.
    EXPECT_THAT(parsed("MSH\r").getField("MSH", 10),
                HasError(Code::NotFound, testing::Eq("the first segment (MSH) is not long enough length=3")));
    // Only PID|1: its fourth byte is the separator, and there is no MSH.
    EXPECT_THAT(parsed("PID|1").getField("MSH", 10), HasError(Code::NotFound, testing::Eq("no corresponding segment")));
    // The first segment need not be MSH: its fourth byte is still the separator.
    EXPECT_EQ(parsed("FHS|x\rMSH|^~\\&|a").getField("MSH", 3).value(), "a");
}

TEST(HL7MessageTest, FieldSeparatorIsTheFourthByteOfTheFirstSegment) {
    // With '#' as the separator, the first segment splits into "MSH", "^~\&", "A" and "B|C", so
    // '|' is plain data. The PID segment is split by the same byte, although its own text also
    // contains '|'.
    const Message m = parsed("MSH#^~\\&#A#B|C\rPID#1#x|y");
    EXPECT_EQ(m.getField("MSH", 4).value(), "B|C");
    EXPECT_EQ(m.getField("PID", 2).value(), "x|y");
    // A trailing separator gives one more (empty) field.
    EXPECT_EQ(parsed("MSH|^~\\&|A|").getField("MSH", 4).value(), "");
}

TEST(HL7MessageTest, RendersOnOneLine) {
    const Message m = parsed("MSH|a\r\r\rPID|b\r\r");
    // The text is built from the kept segments, not from the input: the run of three CRs shows as
    // one backslash and r, and the trailing CRs leave nothing.
    EXPECT_EQ(quarn::internal::render(m).value(), "MSH|a\\rPID|b");
    EXPECT_EQ(quarn::internal::render(Message()).value(), "");
    EXPECT_EQ(quarn::toMessage("got", m), "got MSH|a\\rPID|b");
}

TEST(HL7MessageTest, AckCodeTexts) {
    EXPECT_EQ(quarn::toString(AckCode::AA), "AA");
    EXPECT_EQ(quarn::toString(AckCode::AE), "AE");
    EXPECT_EQ(quarn::toStringChecked(AckCode::AR).value(), "AR");
    // Pins the number as well as the text, so reordering the codes shows up here; the death test
    // below takes the next value, 3, as unknown.
    EXPECT_EQ(static_cast<std::uint32_t>(AckCode::AR), 2u);
}

TEST(HL7MessageDeathTest, UnknownAckCodeIsFatal) {
    // EXPECT_DEATH runs the conversion in a child process and matches its error output, because an
    // unknown code ends the process instead of returning an error.
    EXPECT_DEATH((void)quarn::toString(static_cast<AckCode>(3)), "unexpected AckCode type");
}

} // namespace hl7_message_test
