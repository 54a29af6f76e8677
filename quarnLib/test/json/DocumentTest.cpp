/*
 * Tests the JSON layer on top of nlohmann::json: parsing text, converting text through the string
 * functions, and finding or creating members by dotted path. parse, lookupPath and buildPath
 * return a result that holds either a value or an Error, whereas parseQuiet returns a verdict and
 * fills a variable of the caller. Several checks compare the library's own message text, so a
 * change of its wording shows up here. Most tests run through a table of cases, and the lookup
 * tests work on one constant document, copied where a modifiable one is needed.
 */
#include "quarnLib/json/document.h"
#include "quarnLib/json/fromStringOverloads.h"
#include "quarnLib/json/parse.h"
#include "quarnLib/string/fromString.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace {

using nlohmann::json;
using quarn::error::Code;
using namespace std::string_literals;
using namespace std::string_view_literals;

// Used for source file names, whose leading folders depend on how the build names its files, and
// for the fixed tail of messages.
bool endsWith(std::string_view text, std::string_view tail) { return text.ends_with(tail); }

// Blanks around the value are accepted, but a second value, other text or a comment is not. Empty
// and blank texts fail as well, since they hold no value.
TEST(JsonParse, OneValueSurroundedOnlyByBlanks) {
    struct Case {
        std::string_view text;
        std::optional<json> value; // none: JsonParse
    };
    const Case cases[] = {
        {" \t\n{} \r\n", json::object()},
        {R"({"a": [1, "x"], "b": null})", json{{"a", {1, "x"}}, {"b", nullptr}}},
        {R"(["a\u0000b"])", json::array({"a\0b"s})}, // an escaped NUL
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"{} x", std::nullopt},
        {"{}{}", std::nullopt},
        {"[1,]", std::nullopt},
        {"{'a': 1}", std::nullopt},
        {"\"\xff\"", std::nullopt}, // invalid UTF-8
        {"{\"a\": 1} // note", std::nullopt},
        {"/* note */ 1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = quarn::json::parse(c.text);
        if (c.value) {
            ASSERT_TRUE(r.hasValue()) << r.error().what();
            EXPECT_EQ(*r, *c.value);
        } else {
            ASSERT_FALSE(r.hasValue());
            EXPECT_TRUE(r.error().is(Code::JsonParse)) << r.error().what();
            // The parser's own message is passed on, so a caller learns the position and cause of
            // a syntax error.
            EXPECT_TRUE(r.error().message().starts_with("[json.exception.parse_error.")) << r.error().message();
        }
    }
}

/// `levels` arrays nested in one another around `inner`.
std::string nestedArrays(std::size_t levels, const std::string& inner = "") {
    // Two levels around "1" give [[1]]. The inner text adds no level, and the result has no
    // blanks, just as dump() writes it.
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

/// `levels` objects nested in one another through member "a".
std::string nestedObjects(std::size_t levels) {
    // Two levels give {"a":{"a":0}}. The innermost 0 is a plain number and does not count as a
    // level.
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += "{\"a\":";
    return text + "0" + std::string(levels, '}');
}

// The limit is inclusive: 128 levels are accepted and 129 refused, for arrays and objects alike.
// The last row shows that depth is measured along a member too and not only from the start of the
// text.
TEST(JsonParse, NestingIsBoundedBeforeAnythingWalksTheDocument) {
    // 150,000 levels in 300 KB: copying or writing such a document recurses once
    // per level and overflows the stack.
    struct Case {
        const char* why;
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"128 arrays", nestedArrays(128, "1"), true},
        {"128 objects", nestedObjects(128), true},
        {"129 arrays", nestedArrays(129), false},
        {"129 objects", nestedObjects(129), false},
        {"150,000 arrays", nestedArrays(150'000), false},
        {"150,000 objects", nestedObjects(150'000), false},
        {"deep in a member of a shallow object", R"({"a": 1, "b": )" + nestedArrays(150'000) + "}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const auto r = quarn::json::parse(c.text);
        if (c.accepted) {
            ASSERT_TRUE(r.hasValue()) << r.error().what();
            // dump() without arguments writes no blanks, so the text built by the helpers has to
            // come back exactly.
            EXPECT_EQ(r->dump(), c.text);
            EXPECT_EQ(quarn::fromStringChecked<json>(c.text).value(), *r);
        } else {
            ASSERT_FALSE(r.hasValue()) << "accepted";
            EXPECT_TRUE(r.error().is(Code::JsonParse)) << r.error().what();
            EXPECT_EQ(r.error().message(), "The JSON document nests arrays or objects deeper than 128 levels");
            // The conversion from text must keep the same bound, or deep documents could get in by
            // that way.
            const auto viaText = quarn::fromStringChecked<json>(c.text);
            ASSERT_FALSE(viaText.hasValue());
            EXPECT_TRUE(viaText.error().is(Code::JsonParse)) << viaText.error().what();
        }
    }
    // A syntax error behind the nesting is still a syntax error.
    const auto broken = quarn::json::parse(nestedArrays(200) + ",");
    ASSERT_FALSE(broken.hasValue());
    EXPECT_TRUE(broken.error().message().starts_with("[json.exception.parse_error.")) << broken.error().message();
}

TEST(JsonParse, QuietParseSaysWhatItFoundWithoutTheParsersText) {
    using quarn::json::Parsed;
    const struct {
        const char* why;
        std::string text;
        // The greatest depth accepted, given by the caller. The first two rows use the same text
        // with an object, an array and an object inside one another: 3 levels fit a limit of 3 and
        // are too deep for 2.
        int levels;
        Parsed found;
    } cases[] = {
        {"document", R"({"a": [1, {"b": 2}]})", 3, Parsed::Document},
        {"one level too deep", R"({"a": [1, {"b": 2}]})", 2, Parsed::TooDeep},
        {"150,000 arrays", nestedArrays(150'000), quarn::json::maxNesting, Parsed::TooDeep},
        {"not JSON", "{\"a\": secret}", 16, Parsed::NotJson},
        {"comment", "1 // note", 16, Parsed::NotJson},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        json out;
        EXPECT_EQ(quarn::json::parseQuiet(c.text, c.levels, out), c.found);
        // The output is compared only for an accepted document; for the other verdicts this test
        // expects nothing of it. The library's own parser supplies the expected value.
        if (c.found == Parsed::Document) EXPECT_EQ(out, json::parse(c.text));
    }
}

TEST(JsonParse, TextAfterANulByteIsRefusedLikeOtherTrailingText) {
    // The parser stops reading at a NUL byte; what follows must still be read.
    struct Case {
        // The sv suffix takes the length from the literal, so the NUL and the bytes behind it are
        // kept. A view made from a plain character pointer would end at the first NUL.
        std::string_view text;
        std::string_view at; // where the parser's error puts the NUL
    };
    const Case cases[] = {
        {"[1]\0garbage{"sv, "line 1, column 4"},
        {"{\"a\":1}\0\xff\xfe not json"sv, "line 1, column 8"},
        {"{\"a\": 1}\0"sv, "line 1, column 9"},
        {"{} \0 "sv, "line 1, column 4"},
        {"\n\t[1, 2]\r\n \0\n"sv, "line 3, column 2"},
        {"\"text\"\0\"more\""sv, "line 1, column 7"},
        {"12\0 34"sv, "line 1, column 3"},
    };
    for (const Case& c : cases) {
        // PrintToString writes the NUL as an escape, so the trace shows the whole text.
        SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
        // Permitting comments must not open a way past the check, so both settings have to give
        // the same error.
        for (const bool ignoreComments : {false, true}) {
            const auto r = quarn::json::parse(c.text, ignoreComments);
            ASSERT_FALSE(r.hasValue()) << r->dump();
            EXPECT_TRUE(r.error().is(Code::JsonParse)) << r.error().what();
            EXPECT_TRUE(r.error().message().starts_with("[json.exception.parse_error.101] parse error at " +
                                                        std::string(c.at) + ": syntax error while parsing value"))
                << r.error().message();
            EXPECT_TRUE(endsWith(r.error().message(), "; expected end of input")) << r.error().message();
        }
        // The same text through the string conversion and, below, through the quiet parse: each
        // entry point has to refuse it.
        const auto viaText = quarn::fromStringChecked<json>(c.text);
        ASSERT_FALSE(viaText.hasValue()) << viaText->dump();
        EXPECT_TRUE(viaText.error().is(Code::JsonParse)) << viaText.error().what();
        json out;
        EXPECT_EQ(quarn::json::parseQuiet(c.text, quarn::json::maxNesting, out), quarn::json::Parsed::NotJson);
    }
    // A NUL before the document or inside it was refused already, and still is.
    for (const std::string_view text : {"\0[1]"sv, " \0 {}"sv, "[1\0]"sv, "[\"a\0\"]"sv}) {
        SCOPED_TRACE(::testing::PrintToString(std::string(text)));
        EXPECT_TRUE(quarn::json::parse(text).error().is(Code::JsonParse));
    }
    // Behind a document nested too deep, the NUL is a syntax error that parse
    // reports first, as it does other trailing text; the quiet parse still finds
    // the nesting first.
    const std::string deep = nestedArrays(quarn::json::maxNesting + 1) + "\0"s;
    const auto tooDeep = quarn::json::parse(deep);
    ASSERT_FALSE(tooDeep.hasValue());
    EXPECT_TRUE(tooDeep.error().message().starts_with("[json.exception.parse_error.101]")) << tooDeep.error().message();
    json out;
    EXPECT_EQ(quarn::json::parseQuiet(deep, quarn::json::maxNesting, out), quarn::json::Parsed::TooDeep);
}

TEST(JsonParse, CommentsOnlyWhenAskedFor) {
    // The same text is refused or accepted depending only on the second argument.
    const std::string_view text = "{\"a\": 1} // note\n";
    EXPECT_TRUE(quarn::json::parse(text, false).error().is(Code::JsonParse));
    const auto r = quarn::json::parse(text, true);
    ASSERT_TRUE(r.hasValue()) << r.error().what();
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    EXPECT_EQ(*r, (json{{"a", 1}}));
}

// The library picks the number type from the way the text is written: no sign gives unsigned, a
// minus gives signed, and a decimal point gives floating point even for a whole value. The largest
// 64-bit number must arrive exactly, which a double could not hold.
TEST(JsonParse, NumberKinds) {
    EXPECT_EQ(quarn::json::parse("5")->type(), json::value_t::number_unsigned);
    EXPECT_EQ(quarn::json::parse("-5")->type(), json::value_t::number_integer);
    EXPECT_EQ(quarn::json::parse("5.0")->type(), json::value_t::number_float);
    EXPECT_EQ(quarn::json::parse("18446744073709551615")->get<std::uint64_t>(), UINT64_MAX);
}

// The location is a parameter whose default is taken at the place of the call. An error therefore
// points to the caller, whether the location is passed on or left out.
TEST(JsonParse, ErrorCarriesTheCallersLocation) {
    const auto here = std::source_location::current();
    const auto given = quarn::json::parse("{", false, here);
    EXPECT_EQ(given.error().location().line(), here.line());

    const auto defaulted = quarn::json::parse("{");
    EXPECT_TRUE(endsWith(defaulted.error().location().file_name(), "DocumentTest.cpp"));
}

TEST(JsonTextRule, FillsTheValueOrLeavesItAsItWas) {
    // Starts with other content, to show that a success replaces the value instead of merging into
    // it.
    json target = json{{"keep", true}};
    EXPECT_FALSE(quarn::string::convertFromString(target, std::string_view("[1, 2]")).failed());
    EXPECT_EQ(target, json::array({1, 2}));

    const quarn::Error e = quarn::string::convertFromString(target, std::string_view("[1, 2] trailing"));
    EXPECT_TRUE(e.is(Code::JsonParse)) << e.what();
    EXPECT_TRUE(endsWith(e.location().file_name(), "json/fromStringOverloads.cpp"));
    // The text began with a valid array, yet nothing of the failed conversion may reach the
    // target.
    EXPECT_EQ(target, json::array({1, 2}));
}

// Dotted key paths ----------------------------------------------------------

const json nested = json::parse(R"({"a": {"b": 1, " c": 2, "n": null, "arr": [1, 2], "s": "t"}, "A": {"b": 9}})");

// A path is split at its dots and empty parts are skipped, so ".a..b." means a, then b, and a path
// without any part means the whole document. Names are compared exactly, including case and inner
// blanks. Only objects are entered: a path that goes on below a number, text, array or null finds
// nothing.
TEST(JsonLookupPath, FindsOrFailsWithThePath) {
    struct Case {
        std::string_view path;
        std::optional<json> value; // none: JsonCompNotFound
    };
    const Case cases[] = {
        {"a.b", 1},
        {".a..b.", 1},
        {"A.b", 9},
        {"a. c", 2},
        {"a.arr", json::array({1, 2})},
        {"a.s", "t"},
        {"", nested},
        {"...", nested},
        {"a.B", std::nullopt},
        {"a.c", std::nullopt},       // the member is " c"
        {"a.n", std::nullopt},       // null counts as absent
        {"a.n.x", std::nullopt},
        {"a.arr.0", std::nullopt},   // arrays are not indexed
        {"a.s.x", std::nullopt},
        {"a.b.c", std::nullopt},
        {"missing", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        json doc = nested;
        // std::as_const selects the overload that returns a reference into the document; the
        // modifiable document below selects the one that returns a copy. Both have to agree on
        // every row.
        const auto ref = quarn::json::lookupPath(std::as_const(doc), c.path);
        const auto copy = quarn::json::lookupPath(doc, c.path);
        // A lookup must not add members, as the library's operator[] does for a missing name on a
        // modifiable object.
        EXPECT_EQ(doc, nested);
        if (c.value) {
            ASSERT_TRUE(ref.hasValue()) << ref.error().what();
            ASSERT_TRUE(copy.hasValue()) << copy.error().what();
            EXPECT_EQ(ref->get(), *c.value);
            EXPECT_EQ(*copy, *c.value);
        } else {
            for (const quarn::Error* e : {&ref.error(), &copy.error()}) {
                EXPECT_TRUE(e->is(Code::JsonCompNotFound)) << e->what();
                EXPECT_EQ(e->message(), c.path);
                // Unlike parse errors, these name the place inside the library where the lookup
                // failed.
                EXPECT_TRUE(endsWith(e->location().file_name(), "json/document.cpp"));
            }
        }
    }
}

// Only the two ends of the path are trimmed in the message. The blank within "a. c" in the table
// above belongs to the member's name.
TEST(JsonLookupPath, MessageIsThePathTrimmed) {
    const auto r = quarn::json::lookupPath(nested, " x ");
    EXPECT_EQ(r.error().message(), "x");
}

TEST(JsonLookupPath, ReferenceFormPointsIntoTheDocumentAndCopyFormDoesNot) {
    json doc = nested;
    const auto ref = quarn::json::lookupPath(std::as_const(doc), "a.b");
    const auto copy = quarn::json::lookupPath(doc, "a");
    ASSERT_TRUE(ref.hasValue() && copy.hasValue());
    // Equal addresses prove that no copy was made. The reference therefore depends on the document
    // staying alive.
    EXPECT_EQ(&ref->get(), &doc["a"]["b"]);
    // Changing the document afterwards separates the two forms: the reference shows 42, the copy
    // keeps the former 1.
    doc["a"]["b"] = 42;
    EXPECT_EQ(ref->get(), 42);
    EXPECT_EQ((*copy)["b"], 1);
}

// Missing members are created on the way, and a null on the way becomes an object. The last node
// is left as it is, or null if it is new, so for "a.b" on a null root the document becomes {"a":
// {"b": null}}. An empty path creates nothing and gives the root.
TEST(JsonBuildPath, CreatesWhatIsMissingAndKeepsWhatExists) {
    struct Case {
        const char* name;
        json before;
        std::string_view path;
        json after;   // the document once the returned node is left as it is
        json node;    // the value at the returned reference
    };
    const Case cases[] = {
        {"null root", nullptr, "a.b", json::parse(R"({"a": {"b": null}})"), nullptr},
        {"empty path on null", nullptr, "", nullptr, nullptr},
        {"dots only", json{{"x", 1}}, "..", json{{"x", 1}}, json{{"x", 1}}},
        {"existing array", json::parse(R"({"a": {"b": [1]}})"), "a.b", json::parse(R"({"a": {"b": [1]}})"),
         json::array({1})},
        {"scalar at the end", json{{"a", 5}}, "a", json{{"a", 5}}, 5},
        {"null on the way", json::parse(R"({"a": null, "z": 0})"), ".a..b.", json::parse(R"({"a": {"b": null}, "z": 0})"),
         nullptr},
        {"sibling kept", json::parse(R"({"a": {"x": 1}})"), "a.y", json::parse(R"({"a": {"x": 1, "y": null}})"),
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json doc = c.before;
        const auto r = quarn::json::buildPath(doc, c.path);
        ASSERT_TRUE(r.hasValue()) << r.error().what();
        // Checked before anything is assigned through the result, so it shows what the call alone
        // does to the document.
        EXPECT_EQ(doc, c.after);
        EXPECT_EQ(r->get(), c.node);
    }
}

TEST(JsonBuildPath, ReturnedNodeIsAssignedInPlace) {
    json doc = json{{"net", {{"http", {{"keep", 1}}}}}};
    // "net" exists, while "timeouts" and "read" do not. The new branch has to appear next to
    // "http" without disturbing it.
    auto r = quarn::json::buildPath(doc, "net.timeouts.read");
    ASSERT_TRUE(r.hasValue());
    r->get() = "30s";
    EXPECT_EQ(doc, json::parse(R"({"net": {"http": {"keep": 1}, "timeouts": {"read": "30s"}}})"));
    auto root = quarn::json::buildPath(doc, "");
    ASSERT_TRUE(root.hasValue());
    // For an empty path the reference is the document itself, so assigning through it would
    // replace everything.
    EXPECT_EQ(&root->get(), &doc);
}

// Only a node that has to be entered can fail; a scalar at the end of a path is simply returned,
// as the test for existing nodes shows. Here a number, array, text, boolean or binary value stands
// where an object is needed. The "0" in "a.0" is a member name and not an array index.
TEST(JsonBuildPath, NodeOfAnotherKindFailsAndChangesNothing) {
    struct Case {
        json before;
        std::string_view path;
        std::string_view kind;
    };
    const Case cases[] = {
        {json{{"a", 5}}, "a.b", "number"},
        {json{{"a", {{"b", -1.5}}}}, "a.b.c.d", "number"},
        {json{{"a", json::array({1})}}, "a.0", "array"},
        {json{{"a", "text"}}, "a.b", "string"},
        {json{{"a", true}}, "a.b", "boolean"},
        {json{{"a", json::binary({1, 2})}}, "a.b", "binary"},
        {json::array(), "a", "array"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        json doc = c.before;
        const auto r = quarn::json::buildPath(doc, c.path);
        ASSERT_FALSE(r.hasValue());
        EXPECT_TRUE(r.error().is(Code::JsonType)) << r.error().what();
        // The text follows the library's type error 305, with the kind of the node that blocked
        // the path at its end.
        EXPECT_EQ(r.error().message(),
                  "[json.exception.type_error.305] cannot use operator[] with a string argument with "s +
                      std::string(c.kind));
        EXPECT_TRUE(endsWith(r.error().location().file_name(), "json/document.cpp"));
        // A blocking node is one that already existed, since whatever lies below a newly created
        // member is new as well. Nothing has been added by the time it is met, so the document
        // must equal its former state.
        EXPECT_EQ(doc, c.before);
    }
}

} // namespace
