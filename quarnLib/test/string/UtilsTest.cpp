/*
 * Checks the string helpers of quarn::string, mostly through tables. A test lists its inputs and
 * expected result as rows of a local struct, then runs one loop that calls the helper on each row.
 * Rows with an inner NUL use the s suffix, because a plain literal would be cut at the NUL when it
 * becomes a std::string. The tests share no state, so rows and tests can be added or reordered
 * freely.
 */
#include "quarnLib/string/utils.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace std::string_literals;
using quarn::string::npos;
using quarn::string::Str;
using quarn::string::StrView;

namespace {

// An empty `from` leaves the text as it is instead of matching between the characters. When
// folding, both "%A%" and "%a%" in "%A%%a%" match, and each becomes "%a%%a%", which gives four
// copies.
TEST(Utils, ReplaceAll) {
    const struct {
        std::string text, from, to;
        bool caseSensitive;
        std::string expected;
    } cases[] = {
        {"aaa", "a", "aa", true, "aaaaaa"}, // a replacement is never searched again
        {"abab", "ab", "ba", true, "baba"},
        {"aaaa", "aa", "b", true, "bb"},    // left to right, no overlap
        {"a.b.c", ".", "", true, "abc"},
        {"abc", "", "x", true, "abc"},
        {"", "a", "x", true, ""},
        {"x > > >", " >", ">", true, "x>>>"},
        {"a\0b\0"s, "\0"s, "-", true, "a-b-"},
        {"%DataDir%/x", "%datadir%", "/data", false, "/data/x"},
        {"%DataDir%/x", "%datadir%", "/data", true, "%DataDir%/x"},
        {"%A%%a%", "%a%", "%a%%a%", false, "%a%%a%%a%%a%"},
        {"\xC3\xA9", "\xC3\x89", "E", false, "\xC3\xA9"}, // only ASCII letters fold
    };
    for (const auto& c : cases) {
        // EXPECT_EQ carries on after a failure, so the trace is what tells which row failed.
        SCOPED_TRACE(c.text + " / " + c.from);
        EXPECT_EQ(quarn::string::replaceAll(c.text, c.from, c.to, c.caseSensitive), c.expected);
    }
}

// The result counts from the start of the haystack, not from `pos`: "aXbxc" searched from 2 skips
// the X at 1 and gives 3. An empty needle is found at `pos` itself, up to and including the
// length, so 3 works for "abc" and 4 gives npos.
TEST(Utils, FindCaseInsensitive) {
    const struct {
        std::string haystack, needle;
        std::uint64_t pos, expected;
    } cases[] = {
        {"Hello World", "WORLD", 0, 6},
        {"aXbxc", "x", 2, 3},
        {"abc", "", 1, 1},
        {"abc", "", 3, 3},
        {"abc", "", 4, npos},
        {"abc", "bc", 2, npos}, // start past the last possible match
        {"abc", "abcd", 0, npos},
        {"`", "@", 0, npos},    // 0x60 and 0x40 are no letters
        {"[", "{", 0, npos},
        {"_a", "A", 0, 1},
        {"a\0B"s, "\0b"s, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.haystack + " / " + c.needle);
        EXPECT_EQ(quarn::string::findCaseInsensitive(c.haystack, c.needle, c.pos), c.expected);
    }
}

// Letters fold to upper case, which decides how they sort against the characters between 'Z' and
// 'a': 'a' (0x61) would come after '_' (0x5F), but as 'A' it comes before. The result is compared
// exactly, so it must be -1, 0 or 1 and not just carry the right sign.
TEST(Utils, CompareNoCase) {
    const struct {
        std::string a, b;
        // The function gets bare pointers without lengths, so `n` must not exceed the size of
        // either string in a row.
        std::uint64_t n;
        int expected;
    } cases[] = {
        {"a", "_", 1, -1},      // 'A' is 0x41, '_' 0x5F
        {"\xC3", "e", 1, -1},   // bytes from 0x80 up count as negative
        {"e", "\xC3", 1, 1},
        {"abc", "ABC", 3, 0},
        {"abc", "ABD", 3, -1},
        {"abz", "ABd", 2, 0},   // exactly n bytes
        {"ab\0x"s, "AB\0y"s, 3, 0},
        {"ab\0x"s, "AB\0y"s, 4, -1}, // a NUL does not end the comparison
        {"`", "@", 1, 1},
        {"{", "[", 1, 1},
        {"x", "y", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " / " + c.b);
        EXPECT_EQ(quarn::string::compareNoCase(c.a.data(), c.b.data(), c.n), c.expected);
    }
}

// Equal texts give false in both modes, as a strict ordering for sorting needs. The modes disagree
// on bytes from 0x80 up: 0xC3 is 195 and sorts after 'e' when case-sensitive, but is -61 and sorts
// before it when folding.
TEST(Utils, LessThan) {
    const struct {
        std::string a, b;
        // An unset value behaves as case-sensitive: "B" sorts before "a" with nullopt and with
        // true, but not with false.
        std::optional<bool> caseSensitive;
        bool expected;
    } cases[] = {
        {"ab", "abc", std::nullopt, true},
        {"abc", "ab", std::nullopt, false},
        {"abc", "abc", std::nullopt, false},
        {"", "", std::nullopt, false},
        {"", "a", std::nullopt, true},
        {"B", "a", std::nullopt, true},
        {"B", "a", true, true},
        {"a", "B", std::nullopt, false},
        {"\xC3", "e", std::nullopt, false}, // unsigned bytes when case-sensitive
        {"ABC", "abd", false, true},
        {"abc", "ABC", false, false},
        {"ABC", "abc", false, false},
        {"B", "a", false, false},
        {"a", "B", false, true},
        {"\xC3", "e", false, true},         // signed bytes when folding
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " / " + c.b);
        EXPECT_EQ(quarn::string::lessThan(c.a, c.b, c.caseSensitive), c.expected);
    }
}

// Lengths must agree, and bytes after a NUL still count.
TEST(Utils, EqualsNoCase) {
    const struct {
        std::string a, b;
        bool expected;
    } cases[] = {
        {"Content-Type", "content-type", true},
        {"abc", "abcd", false},
        {"", "", true},
        {"\xC3\xA9", "\xC3\x89", false}, // é and É: only ASCII letters fold
        {"a\0b"s, "A\0B"s, true},
        {"a\0b"s, "a\0c"s, false},
        {"@", "`", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " / " + c.b);
        EXPECT_EQ(quarn::string::equalsNoCase(c.a, c.b), c.expected);
    }
}

TEST(Utils, AsciiCaseFoldsOnlyAsciiLetters) {
    // The characters @ [ ` { sit directly beside the letter ranges, so a range check that is off
    // by one would change them.
    EXPECT_EQ(quarn::string::asciiLower("Content-TYPE @[`{ \xC3\x89"), "content-type @[`{ \xC3\x89");
    EXPECT_EQ(quarn::string::asciiUpper("https \xC3\xA9a\0b"s), "HTTPS \xC3\xA9A\0B"s);
    EXPECT_EQ(quarn::string::asciiLower(""), "");
}

// Without a separator in the text, everything lands in `before`; with an empty separator,
// everything lands in `after`. "key" and "k=" both leave `after` empty, so a caller can't tell a
// missing separator from a trailing one.
TEST(Utils, SplitFirst) {
    const struct {
        std::string text, separator, before, after;
    } cases[] = {
        {"key=value=x", "=", "key", "value=x"},
        {"key", "=", "key", ""},
        {"key=v", "", "", "key=v"},
        {"a::b::c", "::", "a", "b::c"},
        {"=v", "=", "", "v"},
        {"k=", "=", "k", ""},
        {"", "=", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.separator);
        const auto [before, after] = quarn::string::splitFirst(c.text, c.separator);
        EXPECT_EQ(before, c.before);
        EXPECT_EQ(after, c.after);
    }
}

TEST(Utils, TrimQuotes) {
    const struct {
        std::string text, expected;
    } cases[] = {
        {"'abc'", "abc"},
        {"\"abc'", "\"abc'"},
        {"'abc", "'abc"},
        {"''abc''", "abc"},
        {"\"'abc'\"", "'abc'"},  // single quotes go first
        {"'\"abc\"'", "abc"},
        {"''", ""},
        {"'", "'"},              // a lone quote stays as it is
        {"\"", "\""},
        {"\"\"\"", "\""},
        {"abc", "abc"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const StrView result = quarn::string::trimQuotes(c.text);
        EXPECT_EQ(result, c.expected);
        // A view into the given text.
        EXPECT_GE(result.data(), c.text.data());
        // This also holds for empty results: for "''" the view must still point into the text.
        EXPECT_LE(result.data() + result.size(), c.text.data() + c.text.size());
    }
}

TEST(Utils, StartsWith) {
    const struct {
        std::string text, prefix;
        // Both are bools, the mode first, so swapping them in a row still compiles.
        bool caseSensitive, expected;
    } cases[] = {
        {"Hello", "He", true, true},
        {"Hello", "he", true, false},
        {"Hello", "he", false, true},
        {"He", "Hello", true, false},
        {"He", "hello", false, false},
        {"x", "", true, true},
        {"", "", false, true},
        {"@x", "`", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.prefix);
        EXPECT_EQ(quarn::string::startsWith(c.text, c.prefix, c.caseSensitive), c.expected);
    }
    // The rows build their prefixes from std::string; a default-constructed view must count as an
    // empty prefix too.
    EXPECT_TRUE(quarn::string::startsWith("x", StrView()));
}

// Only the missing end is added, so "(x" becomes "(x)". An empty `close` means that `open` serves
// for both ends.
TEST(Utils, Enclose) {
    const struct {
        std::string text, open, close, expected;
    } cases[] = {
        {"x", "(", ")", "(x)"},
        {"(x)", "(", ")", "(x)"},
        {"", "(", ")", "()"},
        {"(x", "(", ")", "(x)"},
        {"x)", "(", ")", "(x)"},
        {"(", "(", ")", "()"},
        {"x", "\"", "", "\"x\""},
        {"", "\"", "", "\"\""},
        {"\"", "\"", "", "\"\""}, // a lone quote is completed, not taken as enclosed
        {"\"\"", "\"", "", "\"\""},
        {"<<", "<<", ">>", "<<>>"},
        {"x", "", "", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.open + c.close);
        EXPECT_EQ(quarn::string::enclose(Str(c.text), c.open, c.close), c.expected);
    }
}

// `chars` is a set, not a sequence: its members go from both ends in any order, while the inner
// space of "a b" stays. An empty set removes nothing.
TEST(Utils, Trim) {
    const struct {
        std::string text, chars, expected;
    } cases[] = {
        {" \ta b\r\n", " \t\n\r", "a b"},
        {"   ", " ", ""},
        {"", " ", ""},
        {"xxaxx", "x", "a"},
        {"abc", "", "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(quarn::string::trim(c.text, c.chars), c.expected);
    }
}

} // namespace
