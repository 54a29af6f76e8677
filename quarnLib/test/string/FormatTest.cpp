/*
 * Checks the text formatting functions with formats compiled by FMT_COMPILE, plain string formats
 * and styled ones, and the stream-based conversion to text. Ordinary formatting ends the process
 * when it fails, while formatLocationNoFatality returns a marker and logs a warning. The tests of
 * that second path set the log level and the Error topic first, then read the captured records.
 */
#include "quarnLib/log/Options.h"
#include "quarnLib/string/format.h"
#include "quarnLib/test/support/CaptureSink.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <iomanip>
#include <ios>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using quarn::error::Code;
using quarn::log::Level;
using quarn::string::Str;
namespace qs = quarn::string;

/// A value whose text form always fails.
struct Unprintable {
    // Throwing here drives the formatter into its failure path at run time, with a message that
    // the tests below look for in the output.
    Str __toString() const { throw quarn::makeError(Code::NotFound, "no text for this value"); }
};

/// A JSON array holding a string that is not UTF-8: its compact text cannot be written.
nlohmann::json invalidUtf8() { return nlohmann::json::array({std::string("\xff")}); }

// A null C string is replaced by a marker in each way of formatting: compiled, plain, styled and
// with a location. Both const char* and char* are tried, as they are separate argument types.
TEST(Format, NullCStringPrintsAsNullptrMarker) {
    const char* none = nullptr;
    char* alsoNone = nullptr;
    const char* text = "abc";
    EXPECT_EQ(qs::format(FMT_COMPILE("[{}|{}|{}]"), none, alsoNone, text), "[<nullptr>|<nullptr>|abc]");
    EXPECT_EQ(qs::format("[{}|{}]", none, text), "[<nullptr>|abc]");
    // The style wraps the text in the terminal codes for bold and reset, and the marker sits
    // between them like any other text.
    EXPECT_EQ(qs::format(fmt::emphasis::bold, "{}", none), "\x1b[1m<nullptr>\x1b[0m");
    EXPECT_EQ(qs::formatLocationNoFatality(FMT_COMPILE("{}:{}"), std::source_location::current(), none, 7),
              "<nullptr>:7");
}

TEST(Format, LiteralAndStyledFormats) {
    // Width 3 pads the number with spaces on its left, and one decimal place rounds 2.26 to 2.3.
    EXPECT_EQ(qs::format(FMT_COMPILE("{} of {:>3} at {:.1f}"), "a", 7, 2.26), "a of   7 at 2.3");
    // 26 is 1a in hex, filled with zeros to four digits.
    EXPECT_EQ(qs::format("{}-{:04x}", Str("id"), 26), "id-001a");
    EXPECT_EQ(qs::format(fmt::emphasis::bold, "x{}", 1), "\x1b[1mx1\x1b[0m");
    EXPECT_EQ(qs::format(FMT_COMPILE("no fields")), "no fields");
}

TEST(Format, OwnFormattersPrintExactlyTheCheckedText) {
    const quarn::Error error = quarn::makeError(Code::NotFound, "missing thing");
    const std::runtime_error runtime("stream broke");
    // The reference has the static type std::exception, so the formatter for the base class is
    // used although the object is a runtime_error.
    const std::exception& asException = runtime;
    const auto ec = quarn::error::makeCode(Code::Timeout);
    // An empty optional prints the name of the type it could hold, so it cannot be mistaken for a
    // value.
    const std::optional<Level> noLevel;
    const std::optional<Level> warn = Level::Warn;
    const nlohmann::json object = {{"a", 1}, {"b", {true, nullptr}}};
    const nlohmann::json text = "plain \"quoted\"";

    // Where the text is known, it is spelled out; the rest must equal the checked text.
    EXPECT_EQ(qs::format(FMT_COMPILE("<{}>"), quarn::time::Duration(std::chrono::nanoseconds(1500))), "<1.50us>");
    // A size prints as its bare number, without a unit.
    EXPECT_EQ(qs::format(FMT_COMPILE("<{}>"), quarn::util::Size(1536)), "<1536>");
    EXPECT_EQ(qs::format(FMT_COMPILE("<{}>"), ec), "<quarn::err:Timeout>");
    EXPECT_EQ(qs::format(FMT_COMPILE("<{}>"), noLevel), "<NullOpt:quarn::log::Level>");
    EXPECT_EQ(qs::format(FMT_COMPILE("<{}>"), warn), "<Warn>");
    EXPECT_EQ(qs::format(FMT_COMPILE("<{}>"), object), R"(<{"a":1,"b":[true,null]}>)");
    // A JSON string at the top level prints its content, without the enclosing quotes and escapes
    // that it would have inside a JSON text.
    EXPECT_EQ(qs::format(FMT_COMPILE("<{}>"), text), "<plain \"quoted\">");
    EXPECT_EQ(qs::format(FMT_COMPILE("<{}>"), error), "<" + quarn::toStringChecked(error).value() + ">");
    EXPECT_EQ(qs::format(FMT_COMPILE("<{}>"), asException), "<" + quarn::toStringChecked(asException).value() + ">");
    EXPECT_EQ(qs::format(FMT_COMPILE("<{}>"), std::this_thread::get_id()),
              "<" + quarn::toStringChecked(std::this_thread::get_id()).value() + ">");
    // The string-literal path uses the same formatters.
    EXPECT_EQ(qs::format("{} {}", quarn::util::Size(1), quarn::time::Duration(std::chrono::seconds(2))), "1 2s");
}

// Covers a value that cannot be turned into text, a missing argument and a specifier that does not
// suit the type. All of them end the process, in compiled, plain and styled formats alike.
TEST(FormatDeathTest, FailureIsFatal) {
    EXPECT_DEATH(qs::format(FMT_COMPILE("v={}"), invalidUtf8()), "Format failure");
    // The cause thrown inside the optional's value must still be readable in the fatal message.
    EXPECT_DEATH(qs::format(FMT_COMPILE("v={}"), std::optional<Unprintable>(Unprintable{})),
                 "Format failure .*NotFound no text for this value");
    EXPECT_DEATH(qs::format("{} {}", 1), "Format failure");
    EXPECT_DEATH(qs::format("{:d}", "abc"), "Format failure");
    // Own formatters take no format specifiers.
    EXPECT_DEATH(qs::format("{:>8}", quarn::util::Size(1)), "Format failure");
    EXPECT_DEATH(qs::format(fmt::emphasis::bold, "{:d}", "abc"), "Format failure");
}

TEST(FormatLocationNoFatality, FailureGivesMarkerAndOneWarnRecord) {
    quarn::test::ScopedCapture capture;
    // Warn must pass the level filter, or there would be no record to inspect.
    quarn::log::options().level = Level::Warn;
    // With the Error topic off, the record is expected to carry no topic at all.
    quarn::log::setTopic(quarn::log::Topic::Error, false);

    // The caller hands in its own location, and the record must name that one and not a place
    // inside the library.
    const auto here = std::source_location::current();
    EXPECT_EQ(qs::formatLocationNoFatality(FMT_COMPILE("v={}"), here, std::optional<Unprintable>(Unprintable{})),
              "<format failure>");

    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].level, Level::Warn);
    EXPECT_FALSE(records[0].topic.has_value());
    // The start is compared exactly, with the format text quoted in it; the cause comes later in
    // the message and is searched for on its own.
    const std::string expectedStart = "Format failure at: " + quarn::toString(here) + " format specifier: v={} ";
    EXPECT_EQ(records[0].message.substr(0, expectedStart.size()), expectedStart) << records[0].message;
    EXPECT_NE(records[0].message.find("NotFound no text for this value"), std::string::npos) << records[0].message;
}

TEST(FormatLocationNoFatality, WithWarnFilteredOutOnlyTheResultShowsTheFailure) {
    quarn::test::ScopedCapture capture;
    // Raising the level to Error drops the warning, so the returned marker is then the only sign
    // that formatting failed.
    quarn::log::options().level = Level::Error;
    quarn::log::setTopic(quarn::log::Topic::Error, false);

    EXPECT_EQ(qs::formatLocationNoFatality(FMT_COMPILE("v={}"), std::source_location::current(), invalidUtf8()),
              "<format failure>");
    EXPECT_TRUE(capture.records().empty());
}

TEST(FormatLocationNoFatality, SuccessIsTheText) {
    quarn::test::ScopedCapture capture;
    EXPECT_EQ(qs::formatLocationNoFatality(FMT_COMPILE("{} took {}"), std::source_location::current(), "task",
                                           quarn::time::Duration(std::chrono::milliseconds(250))),
              "task took 250ms");
    // A successful call must leave the log untouched.
    EXPECT_TRUE(capture.records().empty());
}

// The arguments go into one stream from left to right, so manipulators have to stand before the
// value they shape. The width is a minimum: 0x12345 keeps its five digits although four were asked
// for.
TEST(ToStringIOStreamChecked, ManipulatorsApplyInOrder) {
    struct Case {
        int value;
        const char* text;
    };
    // The first element names its type so that the list's type can be deduced; the other rows then
    // convert to it.
    for (const Case& c : {Case{26, "001a"}, {4096, "1000"}, {65535, "ffff"}, {0, "0000"}, {0x12345, "12345"}}) {
        EXPECT_EQ(quarn::toStringIOStreamChecked(std::setfill('0'), std::setw(4), std::hex, c.value).value(), c.text);
    }
    EXPECT_EQ(quarn::toStringIOStreamChecked(std::setfill('0'), std::setw(4), std::hex, std::int64_t{26}).value(),
              "001a");
    EXPECT_EQ(quarn::toStringIOStreamChecked(std::fixed, std::setprecision(2), 1.5).value(), "1.50");
    // Fixed notation with no decimals writes all seven digits, where a stream's default of six
    // significant digits would switch to 1.23457e+06.
    EXPECT_EQ(quarn::toStringIOStreamChecked(std::fixed, std::setprecision(0), 1234567.0L).value(), "1234567");
}

} // namespace
