// The exact text of one value (internal::convertToString): built-in rules, hooks,
// name tables, and failures that come back as errors.

#include "quarnLib/error/Error.h"
#include "quarnLib/log/types.h"
#include "quarnLib/string/render.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/time/Duration.h"

#include <fmt/compile.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tostring_test {

using quarn::Error;
using quarn::ErrorOr;
using quarn::error::Code;
using quarn::string::Str;

// The three hook forms.
struct WithMember {
    // First form: a member function without arguments.
    Str __toString() const { return Str("member"); }
};
struct WithTagged {};
// Second form: a free function with an extra DisambigTag parameter. Like the plain form below, it
// is declared after the library's headers, so a template there finds it only through the namespace
// of its argument; it must stay in the same namespace as its type.
Str __toString(const WithTagged&, quarn::DisambigTag) { return Str("tagged"); }
struct WithPlain {};
Str __toString(const WithPlain&) { return Str("plain"); }

// Hooks that refuse their value.
struct Missing {
    // Throws the library's own error, which should reach the caller with its code and message
    // intact.
    Str __toString() const { throw quarn::makeError(Code::NotFound, "no text for Missing"); }
};
struct Broken {
    // Throws a foreign exception, which the conversion has to turn into an Error.
    Str __toString() const { throw std::runtime_error("broken hook"); }
};

// Enumerations rendered through name tables, one starting at 1, one at -1.
enum class Action { Add = 1, Delete, Modified, Moved };
// Implicit is 0 and Explicit is 1, so the value 0 belongs to the second name in the table and not
// to the first.
enum class Syntax : int { Unknown = -1, Implicit, Explicit };

// A category whose message cannot be produced.
class FailingCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "failing"; }
    // Throws where an error code's text is normally obtained, which forces the conversion to make
    // do with the category's name and the number.
    std::string message(int) const override { throw std::runtime_error("no message"); }
};

// Locations recorded under chosen file names (defined at the end of this file).
std::source_location windowsStyleLocation();
std::source_location mixedSeparatorLocation();
std::source_location bareFileLocation();

} // namespace tostring_test

// Stands outside tostring_test because a specialization has to be declared in a namespace that
// encloses its template. It must also come before the first conversion of an Action, which would
// otherwise use the general template.
template <>
struct quarn::string::EnumNames<tostring_test::Action> {
    // The value of the first name; a name's index is the enumerator's value minus this. Delete is
    // 2, so its index is 1. The names must therefore keep the order of the enumerators, with no
    // gaps.
    static constexpr std::int64_t first = 1;
    static constexpr std::array<std::string_view, 4> names{"Add", "Delete", "Modified", "Moved"};
};
template <>
struct quarn::string::EnumNames<tostring_test::Syntax> {
    // With a negative start, Unknown is at index -1 - (-1) = 0 and Implicit at 0 - (-1) = 1.
    static constexpr std::int64_t first = -1;
    static constexpr std::array<std::string_view, 3> names{"Unknown", "Implicit", "Explicit"};
};

namespace tostring_test {
namespace {

using quarn::internal::convertToString;

// One row of a table: the conversion has already run when the row is built, and expectTexts only
// compares its result.
struct Case {
    const char* what;
    ErrorOr<Str> got;
    std::string expected;
};

// Checks each row for success first and then for its text. A row holding an error ends this
// function, so the rows after it go unchecked, but the calling test continues with its next
// statement.
void expectTexts(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The error is read only when the assertion fails, which is exactly when the result has
        // one.
        ASSERT_TRUE(c.got.hasValue()) << c.got.error().what();
        EXPECT_EQ(c.got.value().std(), c.expected);
    }
}

TEST(ToStringRules, TextsAndCharacters) {
    // A writable array, because a string literal cannot be converted to char*.
    char writable[] = "abc";
    // A null pointer is not read; the text names the type it points to, without the const.
    const char* nullText = nullptr;
    // Holds five characters, with the remaining places filled with zeros. As an array is read like
    // a C string, the text ends at the first NUL and "cd" is lost.
    const char withInnerNul[8] = "ab\0cd";
    const char emptyArray[4] = "";
    // The length is given explicitly, since a view made from the pointer alone would end at the
    // NUL. A view knows its own length, so all three bytes appear in the text.
    const std::string_view nulView("a\0b", 3);
    expectTexts({
        {"literal", convertToString("abc"), "abc"},
        {"const char*", convertToString(static_cast<const char*>(writable)), "abc"},
        {"char*", convertToString(static_cast<char*>(writable)), "abc"},
        {"array up to its first NUL", convertToString(withInnerNul), "ab"},
        {"array starting with NUL", convertToString(emptyArray), ""},
        {"null C string", convertToString(nullText), "NullPtr:char"},
        {"Str", convertToString(Str("s t")), "s t"},
        {"std::string", convertToString(std::string(" x ")), " x "},
        {"string_view keeps NUL bytes", convertToString(nulView), std::string("a\0b", 3)},
        {"UTF-16 text", convertToString(quarn::string::WStr(u"gr\u00fc\u00df")), "gr\u00fc\u00df"},
        {"char", convertToString('x'), "x"},
        {"NUL char", convertToString('\0'), std::string(1, '\0')},
    });
}

// A floating-point value that is whole and fits int64 is written as an integer; others get two
// decimals. The choice comes before rounding, so 2.999 becomes "3.00" and not "3". 2^63 is one
// more than the largest int64 and keeps its decimals, while -2^63 is exactly the smallest and
// loses them. A plain char is text, but a signed char is a number.
TEST(ToStringRules, Numbers) {
    const std::atomic<int> atomicValue{7};
    expectTexts({
        {"true", convertToString(true), "1"},
        {"false", convertToString(false), "0"},
        {"negative int", convertToString(-42), "-42"},
        {"no grouping", convertToString(1234567), "1234567"},
        {"largest uint64", convertToString(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {"smallest int64", convertToString(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {"unsigned short", convertToString(static_cast<unsigned short>(65535)), "65535"},
        {"signed char is a number", convertToString(static_cast<signed char>(-5)), "-5"},
        {"atomic", convertToString(atomicValue), "7"},
        {"integral double", convertToString(2.0), "2"},
        {"negative integral", convertToString(-3.0), "-3"},
        {"zero", convertToString(0.0), "0"},
        {"fraction", convertToString(-0.5), "-0.50"},
        {"quarter", convertToString(-0.25), "-0.25"},
        {"rounded up", convertToString(2.999), "3.00"},
        {"float", convertToString(1.5f), "1.50"},
        {"1e20 in full", convertToString(1e20), "100000000000000000000.00"},
        {"2^63 is beyond int64", convertToString(9223372036854775808.0), "9223372036854775808.00"},
        {"-2^63 still fits int64", convertToString(-9223372036854775808.0), "-9223372036854775808"},
    });
    // Not-a-number and infinity take the two-decimal branch; they must not fail.
    for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()})
        EXPECT_TRUE(convertToString(v).hasValue()) << v;
}

TEST(ToStringRules, Durations) {
    using quarn::time::Duration;
    // The unit is the largest one that the magnitude reaches, and the count in that unit follows
    // the rules for floating-point numbers: 1000 ns is "1us" and 1500 ns is "1.50us".
    // 59'999'999'999 ns is just short of a minute, so it stays in seconds and rounds up to
    // "60.00s". The smallest int64, whose magnitude has no int64 of its own, is shown in
    // nanoseconds.
    const std::pair<std::int64_t, const char*> table[] = {
        {0, "0ns"},
        {999, "999ns"},
        {1'000, "1us"},
        {1'500, "1.50us"},
        {-1'500, "-1.50us"},
        {1'500'000, "1.50ms"},
        {-2'500'000, "-2.50ms"},
        {2'000'000'000, "2s"},
        {59'999'999'999, "60.00s"}, // the unit is chosen before rounding
        {90'000'000'000, "1.50min"},
        {3'600'000'000'000, "1h"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808ns"},
    };
    for (const auto& [ns, text] : table) {
        SCOPED_TRACE(ns);
        EXPECT_EQ(convertToString(Duration::fromNanoseconds(ns)).value(), text);
        // A standard duration of the same length must read exactly like the library's own.
        EXPECT_EQ(convertToString(std::chrono::nanoseconds(ns)).value(), text);
    }
}

TEST(ToStringRules, ContainersAndWrappers) {
    using Level = quarn::log::Level;
    const auto filled = std::make_shared<Str>("pointee");
    // Null pointers of two types, because the text for null names the type pointed to.
    const std::shared_ptr<Level> nullLevel;
    const std::shared_ptr<int> nullInt;
    int target = 11;
    // Elements are separated by ", " only once some text has been written, as with the delimiter
    // of toStringDelimiterChecked. An empty first element therefore leaves no trace, "{ a }",
    // while an empty last one leaves its separator, "{ a,  }". Optionals, pointers and reference
    // wrappers add nothing around the value they hold.
    expectTexts({
        {"empty vector", convertToString(std::vector<int>{}), "{  }"},
        {"vector of views", convertToString(std::vector<std::string_view>{"x", "y"}), "{ x, y }"},
        {"vector of numbers", convertToString(std::vector<int>{1, 2, 3}), "{ 1, 2, 3 }"},
        {"empty first element", convertToString(std::vector<std::string>{"", "a"}), "{ a }"},
        {"empty last element", convertToString(std::vector<std::string>{"a", ""}), "{ a,  }"},
        {"pair", convertToString(std::pair<Str, int>("host", 104)), "(host, 104)"},
        {"empty optional", convertToString(std::optional<Level>()), "NullOpt:quarn::log::Level"},
        {"filled optional", convertToString(std::optional<Level>(Level::Warn)), "Warn"},
        {"null shared_ptr", convertToString(nullLevel), "NullPtr:quarn::log::Level"},
        {"null shared_ptr of int", convertToString(nullInt), "NullPtr:int"},
        {"shared_ptr", convertToString(filled), "pointee"},
        {"reference_wrapper", convertToString(std::cref(target)), "11"},
        {"ErrorOr value", convertToString(ErrorOr<int>(5)), "5"},
        {"compiled format", convertToString(FMT_COMPILE("x {} y")), "x {} y"},
    });
}

TEST(ToStringRules, HooksAndNameTables) {
    using quarn::log::Level;
    using quarn::log::Topic;
    // A value without a name gives an empty text and still counts as a success, since expectTexts
    // demands a value in each row. For Action, 0 lies below the first name, and 5 has the index 5
    // - 1 = 4, one past the last of the four names.
    expectTexts({
        {"member hook", convertToString(WithMember{}), "member"},
        {"tagged free hook", convertToString(WithTagged{}), "tagged"},
        {"plain free hook", convertToString(WithPlain{}), "plain"},
        {"level", convertToString(Level::Warn), "Warn"},
        {"level outside the table", convertToString(static_cast<Level>(42)), ""},
        {"topic", convertToString(Topic::Conn), "Conn"},
        {"reserved topic slot", convertToString(static_cast<Topic>(35)), ""},
        {"Always", convertToString(Topic::Always), "Always"},
        {"table starting at 1", convertToString(Action::Add), "Add"},
        {"below a table starting at 1", convertToString(static_cast<Action>(0)), ""},
        {"above the table", convertToString(static_cast<Action>(5)), ""},
        {"table starting at -1", convertToString(Syntax::Unknown), "Unknown"},
        {"second entry of it", convertToString(Syntax::Implicit), "Implicit"},
    });
}

TEST(ToStringRules, ErrorCodes) {
    // Static because an error_code refers to its category without owning it, so the category has
    // to outlive the codes and errors made from it.
    static const FailingCategory failing;
    // The text is the category's name, a colon and the name of the code. Code 99 has no name, so
    // nothing follows the colon. If the message cannot be produced, the number takes its place, as
    // in "failing:5".
    expectTexts({
        {"own category", convertToString(quarn::error::makeCode(Code::NotFound)), "quarn::err:NotFound"},
        {"own category outside the table", convertToString(std::error_code(99, quarn::error::category())),
         "quarn::err:"},
        {"category without a message", convertToString(std::error_code(5, failing)), "failing:5"},
    });
    // An error of such a category still has a text instead of stopping the program.
    const Error e(std::error_code(5, failing), "m");
    // The code's text comes first, then the message, then a location, which is left out of the
    // comparison.
    EXPECT_TRUE(std::string(e.what()).starts_with("failing:5 m ")) << e.what();
}

TEST(ToStringRules, SourceLocations) {
    const auto windows = windowsStyleLocation();
    // Only the last two parts of the path are kept, and a backslash separates parts just as a
    // slash does, so C:\x\net\Socket becomes "net/Socket". The function name is taken from the
    // location because its spelling differs between compilers.
    EXPECT_EQ(convertToString(windows).value(), "net/Socket:7-" + std::string(windows.function_name()));
    const auto mixed = mixedSeparatorLocation();
    // With both kinds of separator in one path, the nearest of either kind counts:
    // "string/toString" is what remains.
    EXPECT_EQ(convertToString(mixed).value(), "string/toString:23-" + std::string(mixed.function_name()));
    const auto bare = bareFileLocation();
    // Without a directory the part before the slash is empty, but the slash is still written.
    EXPECT_EQ(convertToString(bare).value(), "/Socket.cpp:3-" + std::string(bare.function_name()));

    const auto here = std::source_location::current();
    // The line comes from the location, so edits above do not matter. The file's name and its
    // directory are spelled out, so moving or renaming this file breaks the check.
    EXPECT_EQ(convertToString(here).value(),
              "string/ToStringTest.cpp:" + std::to_string(here.line()) + "-" + here.function_name());
}

TEST(ToStringRules, Json) {
    using nlohmann::json;
    // A string on its own is written bare, without quotes or escapes, but strings inside an object
    // or array keep their quotes. Numbers follow the rules for plain numbers, so 2.0 gives "2" and
    // 2.5 gives "2.50".
    expectTexts({
        {"string unquoted and unescaped", convertToString(json("a\"b")), "a\"b"},
        {"null", convertToString(json()), "null"},
        {"boolean", convertToString(json(true)), "true"},
        {"integer", convertToString(json(-5)), "-5"},
        {"unsigned", convertToString(json(18446744073709551615ull)), "18446744073709551615"},
        {"integral float", convertToString(json(2.0)), "2"},
        {"float", convertToString(json(2.5)), "2.50"},
        {"compact object", convertToString(json::parse(R"({"a": 1, "b": [1, 2], "c": "\u00fc"})")),
         "{\"a\":1,\"b\":[1,2],\"c\":\"\u00fc\"}"},
        {"array", convertToString(json::array({1, 2})), "[1,2]"},
    });

    // The second string is not valid UTF-8. That shows only when the array is written, and the
    // JSON library's exception comes back as an error with no partial text.
    const auto invalid = convertToString(json::array({"ok", "\xff\xfe"}));
    ASSERT_FALSE(invalid.hasValue());
    EXPECT_TRUE(invalid.error().is(Code::JsonType)) << invalid.error().what();
}

TEST(ToStringRules, NamedFields) {
    using nlohmann::json;
    using Fields = std::map<Str, json>;
    // The fields come out in the order of the map's keys, not in the order they were listed, as
    // key=value with one blank between them. An empty map gives an empty text.
    expectTexts({
        {"key order", convertToString(Fields{{Str("b"), json("x")}, {Str("a"), json(1)}}), "a=1 b=x"},
        {"no fields", convertToString(Fields{}), ""},
        {"nested value", convertToString(Fields{{Str("o"), json::parse(R"({"k":[true]})")}}), "o={\"k\":[true]}"},
    });

    // A value that cannot be written does not fail the fields: its error's text stands in.
    const Fields bad{{Str("a"), json(1)}, {Str("bad"), json::array({"\xff"})}, {Str("z"), json("end")}};
    // Unlike a vector, whose first bad element fails the whole, the fields must still succeed
    // here, and z after the bad field must still appear.
    const auto text = convertToString(bad);
    ASSERT_TRUE(text.hasValue());
    // Converting the same array directly gives the error whose text is expected in place of the
    // value.
    const auto expectedError = convertToString(json::array({"\xff"})).error().__toString();
    EXPECT_EQ(text.value().std(), "a=1 bad=" + expectedError + " z=end");
}

TEST(ToStringRules, TimeThreadsAndExceptions) {
    using namespace std::chrono;
    // Texts are in UTC and stop at whole seconds. The 999 milliseconds are cut off and not
    // rounded, so the second row ends in :20 and not :21.
    expectTexts({
        {"epoch", convertToString(system_clock::time_point()), "1970-01-01 00:00:00"},
        {"whole seconds", convertToString(system_clock::time_point(seconds(1'700'000'000) + milliseconds(999))),
         "2023-11-14 22:13:20"},
    });

    // The id differs from run to run, so only its shape, one or more digits, is checked.
    EXPECT_TRUE(std::regex_match(convertToString(std::this_thread::get_id()).value().std(), std::regex("[0-9]+")));

    // A pattern, because the line number and the compiler's spelling of the function may change.
    // The message appears as "boom" although the exception carries " boom ", so its outer blanks
    // are gone from the text.
    const std::regex exceptionText(
        "quarn::err:StdRuntime boom string/toStringOverloads\\.cpp:[0-9]+-.*__toString\\(const std::exception&.*");
    const std::runtime_error boom(" boom ");
    // The type is given explicitly so that the runtime_error is converted through its base class,
    // std::exception.
    EXPECT_TRUE(std::regex_match(convertToString<std::exception>(boom).value().std(), exceptionText));
    const std::regex pointerText(
        "quarn::err:StdRuntime boom string/toStringOverloads\\.cpp:[0-9]+-.*__toString\\(const std::.*exception_ptr&.*");
    EXPECT_TRUE(
        std::regex_match(convertToString(std::make_exception_ptr(boom)).value().std(), pointerText));

    // An Error seen as a std::exception keeps its own text.
    const Error own(Code::NotFound, "missing");
    // Through this reference the static type is only std::exception, yet the text must be that of
    // the Error, not one wrapped in a new code and location.
    const std::exception& asStd = own;
    EXPECT_EQ(convertToString(asStd).value(), own.__toString());
    EXPECT_EQ(convertToString(own).value(), own.__toString());
}

TEST(ToStringFailures, HookErrorsComeBackAsTheResult) {
    const auto missing = convertToString(Missing{});
    ASSERT_FALSE(missing.hasValue());
    EXPECT_TRUE(missing.error().is(Code::NotFound));
    // The message arrives as the hook wrote it, with nothing added by the conversion.
    EXPECT_EQ(missing.error().message(), "no text for Missing");

    // Another exception becomes the error of its type, located in the conversion of that type.
    const auto broken = convertToString(Broken{});
    ASSERT_FALSE(broken.hasValue());
    EXPECT_TRUE(broken.error().is(Code::StdRuntime));
    EXPECT_EQ(broken.error().message(), "broken hook");
    EXPECT_TRUE(std::string_view(broken.error().location().file_name()).ends_with("string/toString.h"));
    // The function name contains the converted type, which shows whose hook failed even though the
    // exception itself carried no location.
    EXPECT_NE(std::string_view(broken.error().location().function_name()).find("Broken"), std::string_view::npos);

    // A failing element fails the whole container with its own error.
    const struct {
        const char* what;
        ErrorOr<Str> got;
    } wrapped[] = {
        {"vector", convertToString(std::vector<Missing>(2))},
        {"pair", convertToString(std::pair<int, Missing>())},
        {"optional", convertToString(std::optional<Missing>(Missing{}))},
        {"shared_ptr", convertToString(std::make_shared<Missing>())},
        {"ErrorOr holding an error", convertToString(ErrorOr<int>(quarn::makeError(Code::NotFound, "x")))},
    };
    for (const auto& w : wrapped) {
        SCOPED_TRACE(w.what);
        // Checked before the code is read, because error() needs a result without a value.
        ASSERT_FALSE(w.got.hasValue());
        // Each row fails with NotFound at its core, so any other code would mean that the wrapper
        // had replaced the error of its element.
        EXPECT_TRUE(w.got.error().is(Code::NotFound));
    }
}

} // namespace
} // namespace tostring_test

// The locations below carry file names of other shapes; nothing may follow them in this file.
namespace tostring_test {
#line 7 "C:\\x\\net\\Socket"
// current() takes its line and file from the directive above, so the function must stay directly
// below it: one more line between them would turn the expected 7 into 8.
std::source_location windowsStyleLocation() { return std::source_location::current(); }
#line 23 "C:\\build\\lib\\string/toString"
std::source_location mixedSeparatorLocation() { return std::source_location::current(); }
#line 3 "Socket.cpp"
// A file name with no directory at all, for the case where there is no second path part to show.
std::source_location bareFileLocation() { return std::source_location::current(); }
} // namespace tostring_test
