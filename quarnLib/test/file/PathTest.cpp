/*
 * Pins down how a path value stores, joins, splits, orders, prints and parses its text. Most tests
 * walk a table of cases and trace the inputs of each row, so a failing row can be told from the
 * rest. Stored text is checked through bytes(), while ordering and containment are checked on the
 * paths themselves, because those look at elements and not at spelling. The order is first fixed
 * by examples and then tested as general laws over random paths.
 */
#include "quarnLib/file/Path.h"

#include "quarnLib/error/Code.h"
#include "quarnLib/json/fromJson.h"
#include "quarnLib/json/toJson.h"
#include "quarnLib/string/format.h"
#include "quarnLib/string/fromString.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/util/typeName.h"
#include "quarnLib/util/typeName.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace pathtest {

using quarn::test::IsOk;
using quarn::file::isWithin;
using quarn::file::Path;
using quarn::string::Str;

// Path equality ignores doubled and trailing separators, so "a//b" equals "a/b". Comparing the
// native string instead makes a test notice when such a byte is lost or added.
std::string bytes(const Path& p) { return p.fsPath().native(); }

TEST(Path, ConstructionKeepsTheBytesAsGiven) {
    // A backslash is an ordinary name character; nothing is rewritten.
    const Path windowsStyle("C:\\data\\in");
    EXPECT_EQ(bytes(windowsStyle), "C:\\data\\in");
    EXPECT_EQ(windowsStyle.toGenericUtf8(), "C:\\data\\in");
    EXPECT_EQ(windowsStyle.components(), std::vector<Str>{"C:\\data\\in"});
    EXPECT_TRUE(windowsStyle.parent().empty());

    const std::string text = "/data//in/./x/";
    EXPECT_EQ(bytes(Path(text)), text);
    EXPECT_EQ(bytes(Path(Str(text))), text);
    EXPECT_EQ(bytes(Path(quarn::string::StrView(text))), text);
    EXPECT_EQ(bytes(Path(text.c_str())), text);
    EXPECT_EQ(bytes(Path(std::filesystem::path(text))), text);

    const char* none = nullptr;
    EXPECT_TRUE(Path(none).empty());
    EXPECT_TRUE(Path().empty());
}

TEST(Path, AppendAndSuffix) {
    struct Case {
        const char* start;
        char op; // '/' appends a component, '+' a suffix
        const char* arg;
        const char* expected;
    };
    // After the drop the rest decides: "//x" becomes "/x", which is absolute and replaces "/data".
    // An empty argument changes nothing, whereas "/" has nothing left after the drop yet still
    // adds a separator. A suffix loses one leading "/" too, so "/data/f" plus "/tmp" stays one
    // name, "/data/ftmp".
    const Case cases[] = {
        {"/data", '/', "logs", "/data/logs"},
        {"/data", '/', "/logs", "/data/logs"}, // one leading "/" is dropped
        {"/data/", '/', "logs", "/data/logs"},
        {"/data", '/', "", "/data"},
        {"/data", '/', "/", "/data/"},
        {"/data", '/', "//x", "/x"}, // still absolute after the drop: replaces the path
        {"/data", '/', "in/x", "/data/in/x"},
        {"/data", '/', "a\\b", "/data/a\\b"},
        {"", '/', "a", "a"}, // an empty path stays relative
        {"", '/', "/a", "a"},
        {"/", '/', "a", "/a"},
        {"/data/f", '+', ".tmp", "/data/f.tmp"},
        {"/data/f", '+', "/tmp", "/data/ftmp"},
        {"/data/f", '+', "", "/data/f"},
        {"", '+', ".tmp", ".tmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << ' ' << c.op << ' ' << c.arg);
        Path p(c.start);
        if (c.op == '/') {
            EXPECT_EQ(bytes(Path(c.start) / c.arg), c.expected);
            EXPECT_EQ(bytes(Path(c.start) / Str(c.arg)), c.expected);
            EXPECT_EQ(bytes(p /= c.arg), c.expected);
        } else {
            EXPECT_EQ(bytes(Path(c.start) + c.arg), c.expected);
            EXPECT_EQ(bytes(Path(c.start) + std::string(c.arg)), c.expected);
            EXPECT_EQ(bytes(p += c.arg), c.expected);
        }
    }

    EXPECT_EQ(bytes(Path("/data") / Path()), "/data");
    EXPECT_EQ(bytes(Path("/data") / Path("/in/x")), "/data/in/x");
    // "\xff" is not UTF-8, so it survives only if the argument is joined as bytes and not by way
    // of display text.
    EXPECT_EQ(bytes(Path("/data") / Path("in\xff")), "/data/in\xff");
}

TEST(Path, ParentAndFilename) {
    struct Case {
        const char* path;
        const char* parent;
        const char* filename;
    };
    // A trailing "/" counts as an empty last name: the parent of "/a/" is "/a", not "/". The
    // parent of "/" is "/" again, so code that climbs an absolute path until it is empty would not
    // stop.
    const Case cases[] = {
        {"/a/b", "/a", "b"}, {"/a", "/", "a"}, {"/a/", "/a", ""}, {"a", "", "a"},
        {"/", "/", ""},      {"", "", ""},     {"a//b", "a", "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(bytes(Path(c.path).parent()), c.parent);
        EXPECT_EQ(bytes(Path(c.path).filename()), c.filename);
    }
}

TEST(Path, ComponentsAndSplit) {
    struct Case {
        const char* path;
        bool keepRoot;
        std::vector<Str> elements;
    };
    // Leading separators collapse into one root element, given only with keepRoot, and doubled or
    // trailing ones add no empty elements. "." and ".." stay, since cancelling "a/.." could change
    // the meaning if "a" were a link.
    const Case cases[] = {
        {"/a/b", false, {"a", "b"}},
        {"/a/b", true, {"/", "a", "b"}},
        {"///a//b/", true, {"/", "a", "b"}},
        {"a/b/", true, {"a", "b"}},
        {"a/./../b", false, {"a", ".", "..", "b"}},
        {"a\\b/c", false, {"a\\b", "c"}},
        {"/", true, {"/"}},
        {"/", false, {}},
        {"", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.path << " keepRoot=" << c.keepRoot);
        EXPECT_EQ(Path(c.path).components(c.keepRoot), c.elements);
    }

    struct SplitCase {
        const char* path;
        // Counts names, not the root: 2 on "/a/b/c" gives "/a/b" and "c", and 0 leaves just "/" in
        // front. A count beyond the end puts the whole path in front and leaves the rest empty.
        std::size_t count;
        bool keepRoot;
        const char* first;
        const char* rest;
    };
    const SplitCase splits[] = {
        {"/a/b/c", 2, true, "/a/b", "c"},
        {"/a/b/c", 2, false, "a/b", "c"},
        {"a/b/c", 1, true, "a", "b/c"}, // a relative path has no root to count
        {"/a/b/c", 0, true, "/", "a/b/c"},
        {"/a/b/c", 5, true, "/a/b/c", ""},
        {"", 1, true, "", ""},
    };
    for (const SplitCase& s : splits) {
        SCOPED_TRACE(testing::Message() << s.path << " after " << s.count << " keepRoot=" << s.keepRoot);
        const auto [first, rest] = Path(s.path).split(s.count, s.keepRoot);
        EXPECT_EQ(bytes(first), s.first);
        EXPECT_EQ(bytes(rest), s.rest);
    }
}

TEST(Path, IsWithin) {
    struct Case {
        const char* path;
        const char* base;
        bool orEqual;
        bool expected;
    };
    // Containment compares whole elements from the front: "/data//x/" gives "/", "data", "x",
    // which begins with "/", "data", but "datax" is a different name from "data". An empty base
    // has no elements, so relative and absolute paths alike are inside it, and the empty path
    // itself only with orEqual.
    const Case cases[] = {
        {"/data/x", "/data", false, true},
        {"/data//x/", "/data/", false, true},
        {"/data/in/x", "/data", false, true},
        {"/Data/x", "/data", false, false}, // byte for byte
        {"/data", "/data", false, false},
        {"/data", "/data", true, true},
        {"/data/", "/data", true, true},
        {"/datax", "/data", false, false},
        {"/data", "/data/x", true, false},
        {"/data/x", "data", false, false}, // absolute is not inside relative
        {"data/x", "/data", false, false},
        {"/data/../etc", "/data", false, false}, // ".." could lead out again
        {"/data/in/..", "/data", false, false},
        {"/data/x/./y", "/data", false, true},
        {"/a", "/", false, true},
        {"/", "/", false, false},
        {"a", "", false, true},
        {"/a", "", false, true},
        {"", "", false, false},
        {"", "", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.path << " in " << c.base << " orEqual=" << c.orEqual);
        EXPECT_EQ(isWithin(Path(c.path), Path(c.base), c.orEqual), c.expected);
    }
}

TEST(Path, OrderCases) {
    using O = std::weak_ordering;
    struct Case {
        const char* a;
        const char* b;
        O expected;
    };
    // Each expected value follows from comparing the elements from the front, root included, and
    // then reversing the answer. For "a/b" against "a/c/b" the first difference is "b" before "c",
    // so the result is greater.
    const Case cases[] = {
        {"/data", "/data/x", O::greater}, // a folder after what is inside it
        {"/data/x", "/data", O::less},
        {"/a/alpha", "/a/beta", O::greater}, // greater names first
        {"/a/x", "/b/X", O::greater},
        {"/a/x", "/b/x", O::greater}, // same name, other folder: distinct
        {"a/b", "a/c/b", O::greater},
        {"/a", "a", O::greater}, // absolute and relative differ
        {"a/b/", "a/b", O::equivalent},
        {"a//b", "a/b", O::equivalent},
        {"///", "/", O::equivalent},
        {"a/\xff", "a/z", O::less}, // bytes compare unsigned
        {"", "", O::equivalent},
        {"", "a", O::greater},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        EXPECT_EQ(Path(c.a) <=> Path(c.b), c.expected);
        // C++ does not derive == from a <=> that is not defaulted, so the two could drift apart;
        // each row checks that they agree.
        EXPECT_EQ(Path(c.a) == Path(c.b), c.expected == O::equivalent);
    }

    // The map finds keys by the order alone. "/in//scan.dcm" is equivalent to the first key, so it
    // overwrites 1 with 4 and adds no entry, while the upper-case name adds its own: four writes,
    // three entries.
    std::map<Path, int> perFile;
    perFile[Path("/in/scan.dcm")] = 1;
    perFile[Path("/out/scan.dcm")] = 2;
    perFile[Path("/in/SCAN.dcm")] = 3;
    perFile[Path("/in//scan.dcm")] = 4; // the same file as the first
    ASSERT_EQ(perFile.size(), 3u);
    EXPECT_EQ(perFile.at(Path("/in/scan.dcm")), 4);
    EXPECT_EQ(perFile.at(Path("/out/scan.dcm")), 2);
}

/// Random paths over a few names (doubled and trailing separators, ".", "..",
/// a backslash, a byte that is not UTF-8, a name that extends another) must be in
/// a strict total order in which equivalence is equality of the elements.
TEST(Path, OrderIsAStrictTotalOrder) {
    const std::vector<std::string> names = {"a", "b", "c", "A", "ab", ".", "..", "x\\y", "\xff", "\xc3\xa9"};
    std::mt19937 rng(20240611u);
    // Gives 0 to n - 1. n must be at least 1, because 0 - 1 wraps around to the largest size_t.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    auto randomPath = [&] {
        std::string text = pick(2) == 0 ? "/" : "";
        const std::size_t depth = pick(5);
        for (std::size_t i = 0; i < depth; ++i) {
            if (i > 0) text += pick(4) == 0 ? "//" : "/";
            text += names[pick(names.size())];
        }
        if (depth > 0 && pick(4) == 0) text += "/";
        return Path(text);
    };
    // These come first so that they fall within the first 70 paths, which the triple loops below
    // use.
    std::vector<Path> paths = {Path("a/b"), Path("a/c/b"), Path("/in/x"), Path("/out/x"), Path()};
    while (paths.size() < 250) paths.push_back(randomPath());

    for (const Path& a : paths) {
        EXPECT_FALSE(a < a) << a.toGenericUtf8();
        for (const Path& b : paths) {
            const bool less = a < b;
            const bool greater = b < a;
            EXPECT_FALSE(less && greater) << a.toGenericUtf8() << " | " << b.toGenericUtf8();
            // The element lists serve as an independent yardstick: they say which paths count as
            // equal without using the path comparison under test.
            const bool sameElements = a.components(true) == b.components(true);
            EXPECT_EQ(!less && !greater, sameElements) << a.toGenericUtf8() << " | " << b.toGenericUtf8();
            EXPECT_EQ(a == b, sameElements) << a.toGenericUtf8() << " | " << b.toGenericUtf8();
            // What lies inside a folder sorts before it, so a pass in sorted order meets the
            // contents first. An equal pair must not count as within here, since neither side is
            // then greater.
            if (isWithin(b, a)) {
                EXPECT_TRUE(greater) << a.toGenericUtf8() << " | " << b.toGenericUtf8();
            }
        }
    }
    // All triples of 250 paths would be 15,625,000 checks; 70 give 343,000.
    const std::size_t tripleSpan = 70;
    for (std::size_t i = 0; i < tripleSpan; ++i)
        for (std::size_t j = 0; j < tripleSpan; ++j)
            for (std::size_t k = 0; k < tripleSpan; ++k) {
                const Path& a = paths[i];
                const Path& b = paths[j];
                const Path& c = paths[k];
                if (a < b && b < c) {
                    EXPECT_TRUE(a < c) << a.toGenericUtf8() << " | " << b.toGenericUtf8() << " | " << c.toGenericUtf8();
                }
                if (a == b && b == c) {
                    EXPECT_TRUE(a == c);
                }
            }
}

TEST(Path, NamesThatAreNotUtf8AreKeptAndShownSafely) {
    const Path odd("/in/scan\xff\xfe.dcm");
    EXPECT_EQ(bytes(odd), "/in/scan\xff\xfe.dcm");
    EXPECT_EQ(odd.components().back(), "scan\xff\xfe.dcm");
    const Str shown = odd.toGenericUtf8();
    EXPECT_TRUE(shown.starts_with("/in/scan\xef\xbf\xbd")) << shown; // U+FFFD
    EXPECT_TRUE(shown.ends_with(".dcm")) << shown;
    // toStringChecked accepts the replaced text as a success, while toGenericUtf8Checked below
    // refuses the same path because its bytes cannot be shown without loss.
    EXPECT_EQ(quarn::toStringChecked(odd).value(), shown);

    const auto checked = odd.toGenericUtf8Checked();
    ASSERT_FALSE(checked.hasValue());
    EXPECT_TRUE(checked.error().is(quarn::error::Code::ToString));

    EXPECT_EQ(Path("/in/\xc3\xa9").toGenericUtf8Checked().value(), "/in/\xc3\xa9");

    // The text stops at the first NUL, as the operating system would read it.
    const Path withNul(std::string("/in/a\0b", 7));
    // The explicit length 7 takes the NUL and the "b" into the string; built from the literal
    // alone it would already end at "/in/a" and the cut would go untested.
    EXPECT_EQ(withNul.toGenericUtf8(), "/in/a");
    EXPECT_EQ(withNul.toGenericUtf8Checked().value(), "/in/a");
}

TEST(Path, TextRules) {
    EXPECT_EQ((quarn::util::typeName<Path, true>()), "file::Path");
    EXPECT_EQ(quarn::toString(Path("/data/a\\b")), "/data/a\\b");
    EXPECT_EQ(quarn::toMessage("Watching", Path("/data/in"), "now"), "Watching /data/in now");
    EXPECT_EQ(quarn::string::format("<{}>", Path("/data/in")), "</data/in>");

    struct Case {
        std::string text;
        bool accepted;
    };
    // Parsing is stricter than construction: "\xff" and an embedded NUL are refused here, though
    // the constructor takes both. "\xc3" is refused because the second byte of its sequence is
    // absent.
    const Case cases[] = {
        {"/data/in", true},
        {"C:\\data", true}, // kept as one name
        {"logs/\xc3\xa9t\xc3\xa9", true},
        {"", true},
        {"/data/\xff", false},
        {"/data/\xc3", false},
        {std::string("/data/a\0b", 9), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        // A known start value shows that a refused text leaves the target untouched.
        Path out("unchanged");
        const quarn::Error e = quarn::string::convertFromString(out, quarn::string::StrView(c.text));
        EXPECT_EQ(!e.failed(), c.accepted) << e.message();
        if (c.accepted) {
            EXPECT_EQ(bytes(out), c.text);
            EXPECT_EQ(quarn::toString(out), c.text); // prints back unchanged
        } else {
            EXPECT_TRUE(e.is(quarn::error::Code::FromString));
            EXPECT_EQ(bytes(out), "unchanged");
        }
    }
    EXPECT_EQ(bytes(quarn::fromStringChecked<Path>(Str("/x")).value()), "/x");
    // Null is an error here, unlike in the constructor, where it means the empty path.
    EXPECT_FALSE(quarn::fromStringChecked<Path>(static_cast<const char*>(nullptr)).hasValue());
}

TEST(Path, JsonRules) {
    struct Case {
        nlohmann::json value;
        const char* expected; // nullptr: refused
    };
    // Booleans and numbers are taken by their text, so 30 becomes the path "30". Null and arrays
    // are refused, even an array holding one valid path.
    const Case cases[] = {
        {"/data/in", "/data/in"},
        {"a\\b", "a\\b"},
        {true, "true"},
        {30, "30"},
        {nullptr, nullptr},
        {nlohmann::json::array({"/x"}), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        const auto read = quarn::fromJsonChecked<Path>(c.value);
        ASSERT_EQ(read.hasValue(), c.expected != nullptr);
        if (c.expected) {
            EXPECT_EQ(bytes(read.value()), c.expected);
        }
    }
    EXPECT_EQ(quarn::json::convertToJson(Path("/data/a\\b")).value(), nlohmann::json("/data/a\\b"));
    const auto list = quarn::fromJsonChecked<std::vector<Path>>(nlohmann::json::array({"/a", "b"}));
    ASSERT_THAT(list, IsOk());
    EXPECT_EQ(list.value(), (std::vector<Path>{Path("/a"), Path("b")}));
}

} // namespace pathtest
