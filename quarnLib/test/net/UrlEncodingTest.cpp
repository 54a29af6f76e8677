#include "quarnLib/net/urlEncoding.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;
using quarn::net::encodeListedBytes;
using quarn::net::urlDecode;
using quarn::net::urlEncodeComponent;

// The bytes that Python's urllib.parse.quote(s, safe='-._~') leaves alone.
constexpr std::string_view unreserved = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

std::string escaped(unsigned byte) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", byte);
    return buf;
}

TEST(UrlEncodeComponent, MatchesQuoteWithTheFourSafeBytesForEveryByteValue) {
    std::string all;
    std::string allExpected;
    for (unsigned b = 0; b < 256; ++b) {
        const std::string in(1, static_cast<char>(b));
        const std::string expected = unreserved.find(in[0]) != std::string_view::npos ? in : escaped(b);
        EXPECT_EQ(urlEncodeComponent(in), expected) << "byte " << b;
        all += in;
        allExpected += expected;
    }
    // The whole run at once: no byte leaks into its neighbour's escape.
    EXPECT_EQ(urlEncodeComponent(all), allExpected);
}

TEST(UrlEncodeComponent, WritesUpperCaseEscapes) {
    EXPECT_EQ(urlEncodeComponent("A b~"), "A%20b~");
    EXPECT_EQ(urlEncodeComponent("\x01\xff"s), "%01%FF");
    EXPECT_EQ(urlEncodeComponent("line\n\xe9"), "line%0A%E9");
    EXPECT_EQ(urlEncodeComponent("a&b=c+d/e?%"), "a%26b%3Dc%2Bd%2Fe%3F%25");
    EXPECT_EQ(urlEncodeComponent(""), "");
}

TEST(EncodeListedBytes, EncodesOnlyTheListedBytes) {
    struct Case {
        std::string text;
        std::string listed;
        std::string expected;
    };
    for (const Case& c : {Case{"a&b=c d", "&=", "a%26b%3Dc d"},
                          {"a&b=c d", "", "a&b=c d"},
                          {"\xff\x00z"s, "\xff\x00"s, "%FF%00z"},
                          {"%", "%", "%25"},
                          {"", "&", ""}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(encodeListedBytes(c.text, c.listed), c.expected);
    }
}

TEST(UrlDecode, DecodesEscapesAndPlusAndCopiesBrokenEscapes) {
    struct Case {
        std::string text;
        std::string expected;
    };
    for (const Case& c : {
             Case{"a+b", "a b"},
             {"%41%62%7e%7E", "Ab~~"},
             {"%e9%E9", "\xe9\xe9"},
             {"%2B+", "+ "},
             // Broken escapes: "%" and the bytes after it are copied unexamined.
             {"%4%41", "%4%41"},
             {"%G1", "%G1"},
             {"%%41", "%%41"},   // the byte after a lone "%" is not examined
             {"%4+", "%4+"},     // nor the third byte after one digit
             {"%G+", "%G "},    // but only the one byte after a lone "%"
             {"x%4", "x%4"},
             {"x%", "x%"},
             {"x=%41%2G", "x=A%2G"},
             // A decoded NUL is kept; a NUL in the input ends it.
             {"%00x"s, "\0x"s},
             {"ab\0cd"s, "ab"},
             {"%4\0%41"s, "%4"},
             {"", ""},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(urlDecode(c.text), c.expected);
    }
}

TEST(UrlDecode, UndoesUrlEncodeComponentForEveryByteValue) {
    std::string all;
    for (unsigned b = 1; b < 256; ++b) all += static_cast<char>(b);
    all += '\0'; // an encoded NUL is decoded, not taken as the end
    all += "tail";
    EXPECT_EQ(urlDecode(urlEncodeComponent(all)), all);
}

} // namespace
