/*
 * Checks that JSON values convert into C++ types, and that a refused value gives the right error
 * code, message and target state. Small types in a named namespace join the conversion in three
 * ways: a trait that turns on their text rule, a static member reader, and a free reader. Most
 * single-value cases go through one helper, which converts in place over a preset target and also
 * checks that a refusal left it alone. Other tests call the in-place form directly or the checked
 * form, which returns a value or an error, to look at messages, locations and partly filled
 * targets.
 */
#include "quarnLib/json/fromJson.h"

#include "quarnLib/log/types.h"
#include "quarnLib/string/fromString.h"
#include "quarnLib/time/Duration.h"
#include "quarnLib/util/Size.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace fromjsontest {

/// Stands for a type that is read through its text rule and joins the JSON
/// rules from its own header (as file paths and service modes do).
struct Port {
    std::uint16_t number = 0;
    bool operator==(const Port&) const = default;
    static void __fromString(quarn::string::StrView text, Port& out) {
        // The prefix is five characters long, so `substr(5)` turns "port 104" into "104". Text
        // without it throws `FromString`, which the hook test expects for the JSON number 104.
        if (!text.starts_with("port ")) throw quarn::makeError(quarn::error::Code::FromString, "not a port");
        out.number = quarn::fromStringChecked<std::uint16_t>(text.substr(5)).value();
    }
};

/// A record with its own JSON reader, as the cloud records have.
struct Routed {
    std::string id;
    std::string path;
    static void __fromJson(const nlohmann::json& j, Routed& out) {
        // `at` throws on a missing key and `get` on a wrong kind. `id` is stored before `path` is
        // looked up, so a record that fails on `path` keeps its new `id`; the last test depends on
        // this order.
        out.id = j.at("id").get<std::string>();
        out.path = j.at("path").get<std::string>();
    }
};

/// A type with a free reader found through its namespace.
struct Flag {
    bool on = false;
};
void __fromJson(const nlohmann::json& j, Flag& out, quarn::DisambigTag) {
    // A JSON value of another kind never equals a string, so numbers and null are refused here
    // too, before `out` is written.
    if (j != "on" && j != "off") throw quarn::makeError(quarn::error::Code::FromJson, "not a flag");
    out.on = j == "on";
}

} // namespace fromjsontest

// The specialization has to stand at namespace scope and before the first conversion that uses
// `Port`, because a template may not be specialized after it has been instantiated for the same
// type.
template <>
inline constexpr bool quarn::json::readsAsText<fromjsontest::Port> = true;

namespace {

using nlohmann::json;
using quarn::error::Code;
using quarn::time::Duration;
using namespace std::chrono_literals;

// NaN fails every ordered comparison, so a check for "too small or too large" alone would let it
// through. The integer tests expect a refusal, the boolean test expects true.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

/// Reads `j` into a T that holds `before`; expects `expected`, or else an error
/// with `code` and the target unchanged.
template <class T>
void expectRead(const json& j, std::optional<T> expected, Code code, T before = T{}) {
    // `dump` throws on strings that are not valid UTF-8, so inputs given to this helper must be
    // valid. NaN shows up in the trace as null.
    SCOPED_TRACE(::testing::Message() << j.dump() << " into " << quarn::util::typeName<T>());
    T target = before;
    const quarn::Error e = quarn::json::convertFromJson(target, j);
    // `code` counts only when nothing is expected, so callers with a readable input may pass any
    // code.
    if (expected) {
        EXPECT_FALSE(e.failed()) << e.what();
        EXPECT_EQ(target, *expected);
    } else {
        EXPECT_TRUE(e.is(code)) << e.what();
        EXPECT_EQ(target, before);
    }
}

struct NumberCase {
    json input;
    std::optional<std::uint64_t> value; // none: refused with `code`
    Code code = Code::FromJson;
};

template <class T>
void runNumberCases(std::initializer_list<NumberCase> cases) {
    for (const NumberCase& c : cases) {
        std::optional<T> expected;
        // The cast narrows without a check, so a table may list only expected values that fit `T`.
        if (c.value) expected = static_cast<T>(*c.value);
        // Starting from 7 instead of 0 exposes a conversion that resets the target before it
        // refuses.
        expectRead<T>(c.input, expected, c.code, T{7});
    }
}

TEST(FromJsonNumber, UnsignedShort) {
    // The range is checked on the value before its fraction is dropped: 3.9 becomes 3, but -0.5
    // and 65535.5 are refused although cutting them would give 0 and 65535. Strings follow the
    // text rule instead, which stops after the digits in " 42 apples" and reports its own
    // `StdRuntime` for "70000".
    runNumberCases<std::uint16_t>({
        {65535, 65535},
        {json(std::int64_t{65535}), 65535},
        {65536, {}},
        {70000, {}},
        {-1, {}},
        {3.9, 3},
        {-0.0, 0},
        {-0.5, {}},
        {65535.5, {}},
        {65536.0, {}},
        {nan, {}},
        {true, 1},
        {false, 0},
        {"42", 42},
        {" 42 apples", 42},
        {"70000", {}, Code::StdRuntime},
        {"-1", {}, Code::StdRuntime},
        {"x", {}, Code::StdRuntime},
        {nullptr, {}},
        {json::array(), {}},
        {json::object(), {}},
        {json::binary({1}), {}},
    });
}

TEST(FromJsonNumber, UnsignedAndUnsigned64) {
    // A double holds 4294967295.5 exactly, so that case really lies above the limit and is not
    // rounded onto it.
    runNumberCases<std::uint32_t>({
        {4294967295u, 4294967295u},
        {4294967296u, {}},
        {-1, {}},
        {4294967295.0, 4294967295u},
        {4294967295.5, {}},
    });
    // As a double, `UINT64_MAX` rounds up to 2^64, so a plain "not above the maximum" test would
    // accept 2^64, and casting that is undefined. The largest double below it, 2^64 - 2048, must
    // still be read.
    runNumberCases<std::uint64_t>({
        {UINT64_MAX, UINT64_MAX},
        {-1, {}},
        {std::numeric_limits<std::int64_t>::min(), {}},
        {1e20, {}},
        {18446744073709551616.0, {}},                             // 2^64
        {18446744073709549568.0, 18446744073709549568u},          // the largest double below 2^64
        {-std::numeric_limits<double>::infinity(), {}},
        {std::numeric_limits<double>::infinity(), {}},
        {nan, {}},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", {}, Code::StdRuntime},
    });
}

TEST(FromJsonNumber, RefusalNamesTheTypeAndTheValue) {
    struct Case {
        json input;
        std::string message;
    };
    const Case cases[] = {
        {nullptr, "Invalid fromJson conversion attempt for unsigned short from null"},
        {70000, "Invalid fromJson conversion attempt for unsigned short from 70000"},
        {-1, "Invalid fromJson conversion attempt for unsigned short from -1"},
        {json{{"k", "\xc3\xbc"}}, "Invalid fromJson conversion attempt for unsigned short from {\"k\":\"\xc3\xbc\"}"},
    };
    for (const Case& c : cases) {
        const auto r = quarn::fromJsonChecked<std::uint16_t>(c.input);
        ASSERT_FALSE(r.hasValue());
        EXPECT_TRUE(r.error().is(Code::FromJson));
        EXPECT_EQ(r.error().message(), c.message);
        // The location points into the conversion code, not at this call.
        EXPECT_TRUE(std::string_view(r.error().location().file_name()).ends_with("json/fromJsonOverloads.cpp"));
    }
    EXPECT_EQ(quarn::fromJsonChecked<bool>(json::array()).error().message(),
              "Invalid fromJson conversion attempt for bool from []");
}

TEST(FromJsonNumber, Boolean) {
    struct Case {
        json input;
        std::optional<bool> value;
        Code code = Code::FromJson;
    };
    // Anything unequal to zero is true, which includes NaN and 0.5, while -0.0 equals zero.
    // Strings go to the text rule, so "maybe" fails with `FromString`, whereas null and arrays are
    // refused with `FromJson`.
    for (const Case& c : {Case{2, true}, {-1, true}, {0.5, true}, {nan, true}, {0, false}, {0.0, false},
                          {-0.0, false}, {true, true}, {false, false}, {"yes", true}, {"T", true}, {"0", false},
                          {"maybe", {}, Code::FromString}, {json::array(), {}}, {nullptr, {}}})
        expectRead<bool>(c.input, c.value, c.code);
}

TEST(FromJsonText, KindsReadThroughTheTextRule) {
    using quarn::string::Str;
    // Numbers and booleans are read as their JSON text, so 100.0 keeps its ".0". A string gives
    // its content without the quotes.
    for (const auto& [input, text] : std::initializer_list<std::pair<json, const char*>>{
             {1.5, "1.5"}, {100.0, "100.0"}, {-7, "-7"}, {false, "false"}, {"abc", "abc"}, {"", ""}})
        expectRead<Str>(input, Str(text), Code::FromJson);

    const auto r = quarn::fromJsonChecked<Str>(json{{"a", 1}});
    ASSERT_FALSE(r.hasValue());
    EXPECT_TRUE(r.error().is(Code::FromJson));
    EXPECT_EQ(r.error().message(),
              "Invalid fromJson conversion attempt for " + quarn::util::typeName<Str>() + " from {\"a\":1}");
}

TEST(FromJsonText, DurationSizeAndLogNames) {
    // A bare number counts seconds, as a number or as text, and a fraction is kept: 1.5 becomes
    // 1500 ms.
    expectRead<Duration>(30, Duration(30s), Code::FromJson);
    expectRead<Duration>("30", Duration(30s), Code::FromJson);
    expectRead<Duration>(1.5, Duration(1500ms), Code::FromJson);
    expectRead<Duration>("2 min", Duration(2min), Code::FromJson);
    expectRead<Duration>(nullptr, std::nullopt, Code::FromJson);

    expectRead<quarn::util::Size>(1024, quarn::util::Size(1024), Code::FromJson);
    // Sizes drop the fraction, unlike durations.
    expectRead<quarn::util::Size>(1.5, quarn::util::Size(1), Code::FromJson);
    expectRead<quarn::util::Size>("2KiB", quarn::util::Size(2048), Code::FromJson);

    // Names match without regard to case.
    expectRead<quarn::log::Topic>("dIcOm", quarn::log::Topic::DICOM, Code::FromJson);
    expectRead<quarn::log::Level>("warn", quarn::log::Level::Warn, Code::FromJson);
    expectRead<quarn::log::ConsoleFormat>("STRUCTURED", quarn::log::ConsoleFormat::Structured, Code::FromJson);
    expectRead<quarn::log::Level>(json::object(), std::nullopt, Code::FromJson);
}

TEST(FromJsonText, TextRuleFailureIsPassedOnUnchanged) {
    // The rule's own error arrives, with its code, message and location.
    const auto fromText = quarn::fromStringChecked<Duration>("true");
    // `true` reaches the rule as the text "true", so both calls must fail at the same spot. Equal
    // line numbers show that the error was not built anew on the way.
    const auto fromJson = quarn::fromJsonChecked<Duration>(true);
    ASSERT_FALSE(fromText.hasValue());
    ASSERT_FALSE(fromJson.hasValue());
    EXPECT_EQ(fromJson.error().code(), fromText.error().code());
    EXPECT_EQ(fromJson.error().message(), fromText.error().message());
    EXPECT_EQ(fromJson.error().location().line(), fromText.error().location().line());

    // A number is not taken as an enumerator's index; the rule sees the text "5" and finds no such
    // name.
    const auto topic = quarn::fromJsonChecked<quarn::log::Topic>(5);
    ASSERT_FALSE(topic.hasValue());
    EXPECT_TRUE(topic.error().is(Code::FromString));
    EXPECT_EQ(topic.error().message(), "Failed to translate 5 to enum quarn::log::Topic");
}

TEST(FromJsonValue, AnyValueIsCopied) {
    // Null is refused by the number types but is an ordinary value for a `json` target.
    for (const json& j : {json(nullptr), json(1.5), json::parse(R"({"a": [1, null, "x"]})"), json::array()}) {
        const auto r = quarn::fromJsonChecked<json>(j);
        ASSERT_TRUE(r.hasValue());
        EXPECT_EQ(*r, j);
    }
}

TEST(FromJsonVector, ReadsElementByElement) {
    using quarn::log::Topic;
    expectRead<std::vector<Topic>>(json::array(), std::vector<Topic>{}, Code::FromJson);
    // Braces around plain strings build an array. nlohmann makes an object only if each element is
    // itself a two-element array that starts with a string.
    expectRead<std::vector<Topic>>(json{"conn", "DICOM"}, std::vector<Topic>{Topic::Conn, Topic::DICOM},
                                   Code::FromJson);
    const json mixed = json::array({1, "x", nullptr, json::object()});
    expectRead<std::vector<json>>(mixed, std::vector<json>(mixed.begin(), mixed.end()), Code::FromJson);
}

TEST(FromJsonVector, NonArrayIsRefusedWithTheValue) {
    // "Conn" alone would be a valid topic, yet a single value is not wrapped into a one-element
    // vector.
    const auto r = quarn::fromJsonChecked<std::vector<quarn::log::Topic>>("Conn");
    ASSERT_FALSE(r.hasValue());
    EXPECT_TRUE(r.error().is(Code::FromJson));
    EXPECT_EQ(r.error().message(), "Attempt to parse vector from a non-array JSON value \"Conn\"");
}

TEST(FromJsonVector, FailingElementKeepsTheElementsBeforeIt) {
    std::vector<quarn::log::Topic> topics;
    // Unlike a refused scalar, a vector is filled as it is read: "Conn" is stored, 5 fails, and
    // "DICOM" is not added.
    const quarn::Error e = quarn::json::convertFromJson(topics, json{"Conn", 5, "DICOM"});
    EXPECT_TRUE(e.is(Code::FromString)) << e.what();
    EXPECT_EQ(topics, std::vector<quarn::log::Topic>{quarn::log::Topic::Conn});

    std::vector<std::uint16_t> ports;
    // 104 fits and stays, while 70000 exceeds 65535 and ends the read.
    EXPECT_TRUE(quarn::json::convertFromJson(ports, json{104, 70000}).is(Code::FromJson));
    EXPECT_EQ(ports, std::vector<std::uint16_t>{104});
}

TEST(FromJsonHooks, TypesJoinFromTheirOwnNamespace) {
    using fromjsontest::Port;
    expectRead<Port>("port 104", Port{104}, Code::FromJson);
    expectRead<Port>(104, std::nullopt, Code::FromString); // the rule reads "104"
    expectRead<Port>(nullptr, std::nullopt, Code::FromJson);

    // The vector reader hands each element to the free reader of `Flag`.
    const auto flags = quarn::fromJsonChecked<std::vector<fromjsontest::Flag>>(json{"on", "off"});
    ASSERT_TRUE(flags.hasValue()) << flags.error().what();
    ASSERT_EQ(flags->size(), 2u);
    EXPECT_TRUE((*flags)[0].on);
    EXPECT_FALSE((*flags)[1].on);
    EXPECT_TRUE(quarn::fromJsonChecked<fromjsontest::Flag>("dim").error().is(Code::FromJson));
}

TEST(FromJsonHooks, RecordReaderErrorsArriveAsErrors) {
    // The second `path` is a number, so `get` throws inside the reader. The caller receives that
    // as a `JsonType` error instead of an exception.
    const auto routed = quarn::fromJsonChecked<std::vector<fromjsontest::Routed>>(
        json::parse(R"([{"id": "1", "path": "a/b"}, {"id": "2", "path": 3}])"));
    ASSERT_FALSE(routed.hasValue());
    EXPECT_TRUE(routed.error().is(Code::JsonType)) << routed.error().what();

    fromjsontest::Routed one;
    const quarn::Error missing = quarn::json::convertFromJson(one, json{{"id", "7"}});
    EXPECT_TRUE(missing.is(Code::JsonOutOfRange)) << missing.what();
    EXPECT_EQ(one.id, "7") << "what the reader wrote before it failed stays";
}

} // namespace
