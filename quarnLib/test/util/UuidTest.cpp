/*
 * Checks how quarn::Uuid is rendered, parsed and generated, and how its null state behaves. Most
 * cases go through the checked string conversions and compare whole values. Three outcomes are
 * kept apart: a null identifier, which refuses to render; the all-zero one, which is set and is
 * also what malformed text yields; and ordinary values, which must survive a round trip.
 */
#include "quarnLib/util/Uuid.h"

#include "quarnLib/string/fromString.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/toString.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using quarn::Uuid;

// Each byte has a different value, so a byte out of place shows up in a comparison; the two digits
// within a byte are equal, so swapping them would not.
const Uuid::Bytes ascending{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                            0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// Suits malformed input too, since that is expected to give a value and not an error.
Uuid parse(const std::string& text) {
    return quarn::fromStringChecked<Uuid>(text).value();
}

TEST(Uuid, RendersItsBytesInGroups) {
    EXPECT_EQ(quarn::toStringChecked(Uuid(ascending)).value(), "00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_EQ(quarn::toStringChecked(Uuid(Uuid::Bytes{})).value(), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, NullIdentifierFailsToRender) {
    const auto text = quarn::internal::convertToString(Uuid());
    ASSERT_FALSE(text.hasValue());
    EXPECT_TRUE(text.error().is(quarn::error::Code::ToString));
    EXPECT_EQ(text.error().message(), "Attempt to render null uuid");
    // In a message the failed rendering must appear as marked text.
    EXPECT_NE(quarn::toMessage("id", Uuid()).find("[render error] "), std::string::npos);
}

// The third text has dashes inside its first and last pairs, so digits must pair up across a dash.
TEST(Uuid, ParsesHexPairsIgnoringDashes) {
    const char* const texts[] = {
        "00112233-4455-6677-8899-aabbccddeeff",
        "00112233445566778899AABBCCDDEEFF",
        "0-0112233445566778899aabbccddeef-f-",
        "-00112233-4455-6677-8899-aabbccddeeff",
    };
    for (const char* text : texts) EXPECT_EQ(parse(text), Uuid(ascending)) << text;
}

TEST(Uuid, MalformedTextGivesTheAllZeroIdentifier) {
    const char* const texts[] = {
        "",
        "00112233-4455-6677-8899-aabbccddee",    // 15 bytes
        "00112233-4455-6677-8899-aabbccddeef",   // half a byte short
        "00112233-4455-6677-8899-aabbccddeeff0", // a digit beyond the 16th byte
        "00112233-4455-6677-8899-aabbccddeeff-00",
        "{00112233-4455-6677-8899-aabbccddeeff}",
        " 00112233-4455-6677-8899-aabbccddeeff",
        "00112233-4455-6677-8899-aabbccddeefg",
    };
    for (const char* text : texts) {
        const Uuid u = parse(text);
        EXPECT_TRUE(u.isSet()) << text;
        EXPECT_EQ(u, Uuid(Uuid::Bytes{})) << text;
    }
    EXPECT_NE(Uuid(), Uuid(Uuid::Bytes{})); // null differs from all-zero
}

TEST(Uuid, TextRoundTrips) {
    // As Python writes str(uuid.UUID('12345678123456781234567812345678')).
    const std::string python = "12345678-1234-5678-1234-567812345678";
    EXPECT_EQ(quarn::toStringChecked(parse(python)).value(), python);

    const Uuid generated = Uuid::generate();
    EXPECT_EQ(parse(quarn::toStringChecked(generated).value()), generated);
}

TEST(Uuid, GeneratedIdentifiersAreRandomVersion4) {
    const Uuid a = Uuid::generate();
    const Uuid b = Uuid::generate();
    ASSERT_TRUE(a.isSet());
    EXPECT_NE(a, b);
    // The version is the high half of byte 6, which is the character at index 14 of the text.
    EXPECT_EQ(a.bytes()[6] >> 4, 4);
    // The top two bits of byte 8 are binary 10, so its first digit, at index 19, lies between 8
    // and b.
    EXPECT_EQ(a.bytes()[8] >> 6, 2);
    const std::string text = quarn::toStringChecked(a).value();
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
}

} // namespace
