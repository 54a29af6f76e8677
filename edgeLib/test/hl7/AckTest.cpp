// The acknowledgement text: two CR-ended segments, the parties inserted as they
// are, a 14-digit UTC time of now, a fresh 36-character MSH-10 per ACK, and an
// MSA-2 that never carries a control character of the acknowledged id, nor one
// of the ACK's own separators.

#include "edgeLib/hl7/Ack.h"
#include "edgeLib/hl7/Message.h"

#include "quarnLib/string/fromString.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <regex>
#include <string>

namespace hl7_ack_test {

using edge::hl7::AckCode;
using edge::hl7::ackText;
using edge::hl7::AckParties;
using edge::hl7::Message;

const AckParties parties{"SolvaneFerrow", "QuarnDuzaviz", "RIS", "HOSP"};

std::int64_t utcSecondsOf(const std::string& digits) {
    std::tm tm{};
    tm.tm_year = std::stoi(digits.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(digits.substr(4, 2)) - 1;
    tm.tm_mday = std::stoi(digits.substr(6, 2));
    tm.tm_hour = std::stoi(digits.substr(8, 2));
    tm.tm_min = std::stoi(digits.substr(10, 2));
    tm.tm_sec = std::stoi(digits.substr(12, 2));
    return ::timegm(&tm);
}

TEST(HL7AckTest, Shape) {
    const auto before = std::chrono::system_clock::now();
    const std::string ack = ackText(AckCode::AA, "CTRL42", parties);
    const auto after = std::chrono::system_clock::now();

    EXPECT_EQ(std::count(ack.begin(), ack.end(), '\r'), 2);
    const std::regex shape("MSH\\|\\^~\\\\&\\|SolvaneFerrow\\|QuarnDuzaviz\\|RIS\\|HOSP\\|([0-9]{14})\\|\\|ACK\\|"
                           "([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\\|P\\|2\\.3\\.1\\|\r"
                           "MSA\\|AA\\|CTRL42\r");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(ack, m, shape)) << ack;
    const auto seconds = [](auto t) {
        return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    };
    const std::int64_t stamped = utcSecondsOf(m[1].str());
    EXPECT_GE(stamped, seconds(before));
    EXPECT_LE(stamped, seconds(after));

    // The model reads it back: MSH-10 is the new id, MSA-1 and MSA-2 the answer.
    const auto parsed = quarn::fromString<Message>(ack);
    EXPECT_EQ(parsed.getField("MSH", 10).value().size(), 36u);
    EXPECT_EQ(parsed.getField("MSH", 9).value(), "ACK");
    EXPECT_EQ(parsed.getField("MSA", 1).value(), "AA");
    EXPECT_EQ(parsed.getField("MSA", 2).value(), "CTRL42");
}

TEST(HL7AckTest, WithoutControlIdMsaTwoIsEmpty) {
    const std::string ack = ackText(AckCode::AR, std::nullopt, {"S", "F", "", ""});
    EXPECT_THAT(ack, testing::EndsWith("\rMSA|AR|\r"));
    EXPECT_THAT(ack, testing::StartsWith("MSH|^~\\&|S|F|||"));
    EXPECT_EQ(std::count(ack.begin(), ack.end(), '\r'), 2);
    EXPECT_THAT(ackText(AckCode::AE, "", parties), testing::EndsWith("\rMSA|AE|\r"));
}

TEST(HL7AckTest, EveryAckHasItsOwnId) {
    const std::string a = ackText(AckCode::AA, "X", parties);
    const std::string b = ackText(AckCode::AA, "X", parties);
    const auto idOf = [](const std::string& ack) {
        return std::string(quarn::fromString<Message>(ack).getField("MSH", 10).value());
    };
    EXPECT_NE(idOf(a), idOf(b));
}

TEST(HL7AckTest, ControlCharactersOfTheIdAreNotEchoed) {
    // A sender's id that would end the segment or the frame, or hide bytes.
    const std::string forged = std::string("ID\r\x1c\rMSA|AA|X\x0b\n\t\x7f") + '\0' + "9";
    const std::string ack = ackText(AckCode::AE, forged, parties);
    EXPECT_EQ(std::count(ack.begin(), ack.end(), '\r'), 2);
    EXPECT_THAT(ack, testing::EndsWith("\rMSA|AE|IDMSAAAX9\r"));
    for (const char c : ack) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(c == '\r' || (byte >= 0x20 && byte != 0x7f)) << "control byte " << int(byte);
    }
    // Bytes from 0x80 up (UTF-8 text) are kept.
    EXPECT_EQ(edge::hl7::echoableControlId("\xc3\xa9-1"), "\xc3\xa9-1");
}

TEST(HL7AckTest, SeparatorsOfTheIdAreNotEchoed) {
    // A message with separators of its own (MSH#...) may carry the ACK's in its
    // control id; echoed, they would add fields, components or escapes to MSA.
    struct Case {
        const char* id;
        const char* echoed;
    };
    const Case cases[] = {
        {"ID|MSA|AA|FORGED", "IDMSAAAFORGED"},
        {"A^B~C\\D&E", "ABCDE"},
        {"|^~\\&", ""},
        {"PLAIN-42.x_y", "PLAIN-42.x_y"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(edge::hl7::echoableControlId(c.id), c.echoed) << c.id;
        const std::string ack = ackText(AckCode::AA, c.id, parties);
        EXPECT_THAT(ack, testing::EndsWith(std::string("\rMSA|AA|") + c.echoed + "\r")) << c.id;
        // The MSA segment keeps exactly its two fields.
        const auto parsed = quarn::fromString<Message>(ack);
        EXPECT_EQ(parsed.getField("MSA", 1).value(), "AA") << c.id;
        EXPECT_EQ(parsed.getField("MSA", 2).value(), c.echoed) << c.id;
        EXPECT_FALSE(parsed.getField("MSA", 3).hasValue()) << c.id;
    }
}

} // namespace hl7_ack_test
