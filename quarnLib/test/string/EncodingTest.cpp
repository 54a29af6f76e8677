/*
 * Checks conversion between UTF-8 and UTF-16 in three forms that differ in how they treat invalid
 * text. The checked form returns an error, the plain form ends the process, and the lenient form
 * puts U+FFFD in place of what does not convert. One table of valid pairs drives both directions,
 * and separate tables hold the invalid input for each.
 */
#include "quarnLib/string/encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using quarn::error::Code;
using quarn::string::Str;
using quarn::string::WStr;

namespace {

// One text in both encodings; every row converts in both directions.
struct Pair {
    const char* name;
    // Both texts carry their length, so the row with an embedded NUL is compared in full and not
    // just up to it.
    std::string utf8;
    std::u16string utf16;
};

// Code points above U+FFFF need two units. For U+1F600, taking off 0x10000 leaves 0xF600; its
// upper ten bits, 0x3D, give D83D and its lower ten, 0x200, give DE00. U+10FFFF gives DBFF and
// DFFF, the last possible pair.
const Pair validPairs[] = {
    {"empty", "", u""},
    {"ascii", "Abc", u"Abc"},
    {"embedded NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    {"two-byte form", "\xC3\xA9", u"\u00E9"},
    {"last unit of the basic plane", "\xEF\xBF\xBF", u"\uFFFF"},
    {"U+1F600", "\xF0\x9F\x98\x80", std::u16string{char16_t(0xD83D), char16_t(0xDE00)}},
    {"U+10FFFF", "\xF4\x8F\xBF\xBF", std::u16string{char16_t(0xDBFF), char16_t(0xDFFF)}},
    {"mixed", "x\xF0\x9F\x98\x80y\xC3\xA9", std::u16string{u'x', char16_t(0xD83D), char16_t(0xDE00), u'y', 0xE9}},
};

TEST(Encoding, ValidTextConvertsBothWays) {
    for (const auto& p : validPairs) {
        SCOPED_TRACE(p.name);
        const auto wide = quarn::string::toUtf16Checked(p.utf8);
        ASSERT_TRUE(wide.hasValue()) << wide.error().what();
        EXPECT_EQ(wide.value(), p.utf16);
        const auto narrow = quarn::string::toUtf8Checked(p.utf16);
        ASSERT_TRUE(narrow.hasValue()) << narrow.error().what();
        EXPECT_EQ(narrow.value(), p.utf8);
        // On valid text the plain forms must return the same result as the checked ones and not
        // stop.
        EXPECT_EQ(quarn::string::toUtf16(p.utf8), p.utf16);
        EXPECT_EQ(quarn::string::toUtf8(p.utf16), p.utf8);
    }
}

// The message tells three faults apart: input that ends inside a sequence, bytes that do not form
// a proper sequence, and a well-formed sequence with a forbidden value. ED A0 80 decodes to D800,
// a surrogate, and F4 90 80 80 to 110000, one past the last code point. C0 AF is a slash, 2F,
// written in more bytes than it needs.
TEST(Encoding, InvalidUtf8IsAnError) {
    const struct {
        const char* name;
        std::string utf8;
        const char* message;
    } cases[] = {
        {"sequence cut off by the end", "\xF0\x9F\x98", "Not enough space"},
        {"lead byte alone at the end", "ab\xC3", "Not enough space"},
        {"lone continuation byte", "\x80", "Invalid UTF-8"},
        {"continuation byte after ascii", "ab\x80x", "Invalid UTF-8"},
        {"lead byte followed by ascii", "\xC3x", "Invalid UTF-8"},
        {"byte never used in UTF-8", "\xFF", "Invalid UTF-8"},
        {"overlong two-byte slash", "\xC0\xAF", "Invalid UTF-8"},
        {"overlong three-byte slash", "\xE0\x80\xAF", "Invalid UTF-8"},
        {"encoded surrogate", "\xED\xA0\x80", "Invalid code point"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "Invalid code point"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = quarn::string::toUtf16Checked(c.utf8);
        ASSERT_FALSE(r.hasValue());
        EXPECT_TRUE(r.error().is(Code::StdException));
        EXPECT_EQ(r.error().message(), c.message);
        // The error must point at the conversion function itself, so a caller can see which
        // direction failed.
        EXPECT_NE(std::string(r.error().location().function_name()).find("toUtf16Checked"), std::string::npos);
    }
}

// A lead unit, D800 to DBFF, is valid only when a trail unit, DC00 to DFFF, comes right after it.
// Every breach of this gives the same message.
TEST(Encoding, InvalidUtf16IsAnError) {
    const struct {
        const char* name;
        std::u16string utf16;
    } cases[] = {
        {"lead surrogate at the end", std::u16string{u'a', char16_t(0xD800)}},
        {"lead surrogate followed by a letter", std::u16string{char16_t(0xD800), u'a'}},
        {"two lead surrogates", std::u16string{char16_t(0xD83D), char16_t(0xD83D)}},
        {"trail surrogate alone", std::u16string{char16_t(0xDC00)}},
        {"trail before lead", std::u16string{char16_t(0xDE00), char16_t(0xD83D)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = quarn::string::toUtf8Checked(c.utf16);
        ASSERT_FALSE(r.hasValue());
        EXPECT_TRUE(r.error().is(Code::StdException));
        EXPECT_EQ(r.error().message(), "Invalid UTF-16");
        EXPECT_NE(std::string(r.error().location().function_name()).find("toUtf8Checked"), std::string::npos);
    }
}

// The number of replacements matters: the stray bytes FF and FE give one U+FFFD each, while the
// three bytes of an encoded surrogate give a single one. Valid text passes through unchanged.
TEST(Encoding, LenientFormsReplaceWhatDoesNotConvert) {
    const struct {
        const char* name;
        std::string utf8;
        std::u16string utf16;
    } toWide[] = {
        {"valid", "h\xc3\xa9 \xf0\x9f\x98\x80", u"h\u00e9 \U0001F600"},
        {"stray bytes", "a\xff\xfe", u"a\ufffd\ufffd"},
        {"encoded surrogate", "\xed\xa0\x80x", u"\ufffdx"},
    };
    for (const auto& c : toWide) EXPECT_EQ(quarn::string::toUtf16Lenient(c.utf8), c.utf16) << c.name;

    const struct {
        const char* name;
        std::u16string utf16;
        // U+FFFD is EF BF BD in UTF-8. The last row's literal is split before "b" because that
        // letter would otherwise be read as a further hex digit of the escape.
        std::string utf8;
    } toNarrow[] = {
        {"valid", u"h\u00e9 \U0001F600", "h\xc3\xa9 \xf0\x9f\x98\x80"},
        {"lead at the end", std::u16string{u'a', char16_t(0xD800)}, "a\xef\xbf\xbd"},
        {"trail before lead", std::u16string{char16_t(0xDE00), char16_t(0xD83D), u'b'}, "\xef\xbf\xbd\xef\xbf\xbd" "b"},
    };
    for (const auto& c : toNarrow) EXPECT_EQ(quarn::string::toUtf8Lenient(c.utf16), c.utf8) << c.name;
}

// The text printed before the process ends must name the direction of the conversion and then the
// reason that the checked form would report.
TEST(EncodingDeathTest, PlainFormsStopOnInvalidText) {
    EXPECT_DEATH(quarn::string::toUtf16("ab\x80"), "Failed to convert to utf16 .*Invalid UTF-8");
    EXPECT_DEATH(quarn::string::toUtf8(std::u16string{char16_t(0xDC00)}), "Failed to convert to utf8 .*Invalid UTF-16");
}

} // namespace
