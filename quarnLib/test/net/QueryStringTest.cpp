#include "quarnLib/net/QueryParams.h"
#include "quarnLib/net/urlEncoding.h"
#include "quarnLib/string/format.h"
#include "quarnLib/string/fromString.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/test/support/ErrorMatchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;
using quarn::net::packQueryString;
using quarn::net::QueryMap;
using quarn::net::QueryParams;
using quarn::net::unpackQueryString;

TEST(PackQueryString, WritesPairsInKeyOrderUnencoded) {
    QueryParams p;
    p.set("os", "Windows");
    p.set("fqdn", "abc");
    p.set("version", "1.2");
    EXPECT_EQ(quarn::toString(p), "fqdn=abc&os=Windows&version=1.2");

    p.set("os", "Linux"); // a key written again replaces its value
    EXPECT_EQ(quarn::toString(p), "fqdn=abc&os=Linux&version=1.2");

    // Values are written as they are, "&" and "=" and all.
    EXPECT_EQ(packQueryString({{"a", "x&y=z"}, {"b", "%41 +"}}), "a=x&y=z&b=%41 +");
    EXPECT_EQ(packQueryString({{"k", ""}}), "k=");
    EXPECT_EQ(packQueryString({}), "");
    EXPECT_EQ(quarn::toString(QueryParams()), "");
}

TEST(PackQueryString, OrdersKeysByBytes) {
    // Upper case before lower case, bytes 0x80 and above after ASCII.
    const QueryParams p{{"b", "1"}, {"\xc3\xa9", "2"}, {"B", "3"}, {"a", "4"}};
    EXPECT_EQ(quarn::toString(p), "B=3&a=4&b=1&\xc3\xa9=2");
}

TEST(PackQueryString, IsTheTextFormInMessages) {
    const QueryParams p{{"os", "Windows"}, {"fqdn", "abc"}};
    EXPECT_EQ(quarn::string::format("heartbeat|{}|~~", p), "heartbeat|fqdn=abc&os=Windows|~~");
}

TEST(UnpackQueryString, SplitsAtAmpersandAndFirstEquals) {
    struct Case {
        std::string text;
        bool decode;
        QueryMap expected;
    };
    for (const Case& c : {
             Case{"a=1&&b&a=3", true, {{"a", "3"}, {"b", ""}}},
             {"x=%41%2G", true, {{"x", "A%2G"}}},
             {"x=%41%2G", false, {{"x", "%41%2G"}}},
             {"k=v=w&=e&&&", false, {{"k", "v=w"}, {"", "e"}}},
             {"a+b=c+d", true, {{"a b", "c d"}}},
             {"a+b=c+d", false, {{"a+b", "c+d"}}},
             {"", true, {}},
             {"&&", true, {}},
             // Encoded separators stay inside their key or value.
             {"q=a%26b%3Dc&k%3D1=v%26", true, {{"q", "a&b=c"}, {"k=1", "v&"}}},
             {"q=a%26b", false, {{"q", "a%26b"}}},
             // A decoded NUL is kept; with decoding, a NUL in the text ends it.
             {"a=%00&b=1"s, true, {{"a", "\0"s}, {"b", "1"}}},
             {"a=1\0&b=2"s, true, {{"a", "1"}}},
             {"a=1\0&b=2"s, false, {{"a", "1\0"s}, {"b", "2"}}},
         }) {
        SCOPED_TRACE(c.text + (c.decode ? " decoded" : " plain"));
        EXPECT_EQ(unpackQueryString(c.text, c.decode), c.expected);
    }
}

TEST(QueryParams, FromStringDecodesAndReplacesThePairs) {
    auto p = quarn::fromStringChecked<QueryParams>("b=2&a=%31");
    ASSERT_THAT(p, quarn::test::IsOk());
    EXPECT_EQ(p->params(), (QueryMap{{"a", "1"}, {"b", "2"}}));

    QueryParams q{{"old", "x"}};
    ASSERT_THAT(quarn::string::convertFromString(q, "new=y"), quarn::test::IsOk());
    EXPECT_EQ(q.params(), (QueryMap{{"new", "y"}}));
}

TEST(QueryParams, EncodedValuesRoundTrip) {
    // Every byte value in a value, and separators in keys and values, survive
    // encoding, packing, unpacking and decoding.
    std::string everyByte;
    for (unsigned b = 0; b < 256; ++b) everyByte += static_cast<char>(b);
    const QueryMap original{{"all", everyByte}, {"a&b=c", "x=y&z"}, {"blank key", "+ %"}, {"empty", ""}};

    QueryMap encoded;
    for (const auto& [k, v] : original)
        encoded.emplace(quarn::net::urlEncodeComponent(k), quarn::net::urlEncodeComponent(v));
    const std::string text = packQueryString(encoded);

    EXPECT_EQ(unpackQueryString(text, true), original);
    EXPECT_EQ(unpackQueryString(text, false), encoded);
    auto parsed = quarn::fromStringChecked<QueryParams>(text);
    ASSERT_THAT(parsed, quarn::test::IsOk());
    EXPECT_EQ(parsed->params(), original);

    // Plain pairs without separators read back as they were written.
    const QueryParams plain{{"fqdn", "abc"}, {"os", "Windows"}, {"version", "1.2"}};
    EXPECT_EQ(quarn::fromStringChecked<QueryParams>(quarn::toString(plain)).value(), plain);
}

} // namespace
