// The structured console line: one compact JSON object per record.

#include "quarnLib/error/Error.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/log/fields.h"
#include "quarnLib/log/sink/formatHuman.h"
#include "quarnLib/log/sink/formatStructured.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/string/toStringOverloads.h"
#include "quarnLib/test/log/LogLineSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using quarn::log::Fields;
using quarn::log::Level;
using quarn::log::Topic;
using quarn::log::sink::formatStructured;

/// The member names of a line, in the order written; fails the test unless the
/// line is exactly one JSON object followed by "\n".
std::vector<std::string> keysOf(const std::string& line) {
    // The first line break must be the last character, which rules out one inside the line. An
    // empty line passes this comparison, as both sides are then npos, and fails in the parse below
    // instead.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    // The ordered variant keeps members as they were written. Plain nlohmann::json sorts them by
    // name and would hide a wrong order. Text that is not valid JSON throws here, which fails the
    // test.
    const auto object = nlohmann::ordered_json::parse(line.substr(0, line.size() - 1));
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// Sets the layout options each test starts from. The guards are members, so they save the old
// state before SetUp changes it and restore it when the fixture is destroyed, even after a failed
// assertion.
class StructuredFormat : public testing::Test {
protected:
    void SetUp() override {
        quarn::log::options().timestamp = true;
        quarn::log::options().location = false;
    }

    quarn::test::ScopedLineOptions options_;
    // In a POSIX zone string the offset counts westwards, hence the minus sign for a zone ahead of
    // UTC.
    quarn::test::ScopedTimeZone zone_{"XST-2"}; // local time two hours ahead of UTC
};

TEST_F(StructuredFormat, MembersAndTheirOrder) {
    const auto here = std::source_location::current();
    // Compared as raw text, which fixes the order, the missing blanks and the final line break.
    // The location is passed but switched off, and the fields are empty, so neither member
    // appears.
    EXPECT_EQ(formatStructured(Level::Info, "Connected", Topic::Conn, {}, here, quarn::test::may1st10am(), {}),
              R"({"log_level":"info","log_topic":"conn","message":"Connected","timestamp":"2024-05-01 10:00:00"})"
              "\n");

    quarn::log::options().timestamp = false;
    // With no level, no topic, no fields and the timestamp off, the message is the one member
    // left.
    EXPECT_EQ(formatStructured(std::nullopt, "m", std::nullopt, {}, here, {}, {}), "{\"message\":\"m\"}\n");

    quarn::log::options().timestamp = true;
    quarn::log::options().location = true;
    const std::string line = formatStructured(Level::Warn, "m", Topic::HL7Outbound,
                                              quarn::log::makeFields("id", 7, "name", "a b"), here,
                                              quarn::test::may1st10am(), {});
    // With everything switched on the members come in alphabetical order.
    EXPECT_EQ(keysOf(line),
              (std::vector<std::string>{"fields", "location", "log_level", "log_topic", "message", "timestamp"}));
    const auto object = nlohmann::json::parse(line);
    // Compared as parsed values, so the order inside the fields does not matter, but 7 has to stay
    // a number and not become the text "7".
    EXPECT_EQ(object["fields"], nlohmann::json::parse(R"({"id":7,"name":"a b"})"));
    EXPECT_EQ(object["location"], quarn::toString(here).std());
    EXPECT_EQ(object["log_level"], "warn");
    EXPECT_EQ(object["log_topic"], "hl7outbound");
}

TEST_F(StructuredFormat, NamesInLowerCase) {
    struct Case {
        Topic topic;
        const char* name;
    };
    const Case cases[] = {{Topic::HL7Outbound, "hl7outbound"}, {Topic::FerrowStatus, "ferrowstatus"},
                          {Topic::TLS, "tls"}, {Topic::Always, "always"}};
    // Just one member is read from each parsed line, so the default time and location passed here
    // have no effect on the result.
    for (const auto& c : cases)
        EXPECT_EQ(nlohmann::json::parse(formatStructured(std::nullopt, "m", c.topic, {}, {}, {}, {}))["log_topic"],
                  c.name);
    EXPECT_EQ(nlohmann::json::parse(formatStructured(Level::Fatal, "m", std::nullopt, {}, {}, {}, {}))["log_level"],
              "fatal");
}

TEST_F(StructuredFormat, EveryLineIsOneJsonObject) {
    struct Case {
        const char* name;
        std::string message;
        Fields fields;
        std::string expectedMessage;
    };
    Fields badValue;
    // The byte 0xff cannot occur in valid UTF-8, so the value cannot go into JSON unchanged.
    badValue["v"] = "x\xff";
    Fields badKey;
    // Keys need the same care as values: 0xfe is not valid UTF-8 either.
    badKey["k\xfe"] = 1;
    Fields controls;
    controls["c"] = "a\nb\x01\"\\";
    // In the invalid message the bad byte becomes EF BF BD, the UTF-8 form of the replacement
    // character U+FFFD, and a marker is put in front. The last literals are split before "e"
    // because a hex escape takes in every hex digit that follows, and \x9Fe would be read as one
    // escape.
    const Case cases[] = {
        {"line break", "two\nlines\r\n", {}, "two\nlines\r\n"},
        {"quotes, backslash, controls", "\"q\" \\ \x1b[31m \t", controls, "\"q\" \\ \x1b[31m \t"},
        {"invalid message", "bad \xff", {}, "[INVALID UTF8 DETECTED] bad \xEF\xBF\xBD"},
        {"invalid field value", "m", badValue, "m"},
        {"invalid field key", "m", badKey, "m"},
        {"multi-byte text", "Gr\xC3\xBC\xC3\x9F" "e", {}, "Gr\xC3\xBC\xC3\x9F" "e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line =
            formatStructured(Level::Info, c.message, Topic::Conn, c.fields, {}, quarn::test::may1st10am(), {});
        // Called for its own checks, one line and valid JSON; the names it returns are not needed.
        keysOf(line);
        const auto object = nlohmann::json::parse(line);
        // Parsing undoes the escapes, so line breaks, quotes and control characters must come back
        // exactly as they went in.
        EXPECT_EQ(object["message"], c.expectedMessage);
        EXPECT_EQ(object.contains("fields"), !c.fields.empty());
    }

    // Bad bytes outside the message are replaced, without the marker.
    Fields mixed;
    mixed["v"] = "x\xff";
    const auto object = nlohmann::json::parse(formatStructured(Level::Info, "m", std::nullopt, mixed, {}, {}, {}));
    EXPECT_EQ(object["fields"]["v"], "x\xEF\xBF\xBD");
    EXPECT_EQ(object["message"], "m");
}

TEST_F(StructuredFormat, ThreadFieldsAreTopLevelAndYieldToRecordMembers) {
    // Two of these names clash with members the record can write itself, and "zone" does not.
    Fields context;
    context["log_level"] = "from-context";
    context["message"] = "from-context";
    context["zone"] = 3;
    // The record has no level, so the thread's "log_level" stays, but its "message" gives way to
    // the record's "m". Thread fields sit beside the other members, not under "fields", and a
    // default time is the epoch.
    EXPECT_EQ(formatStructured(std::nullopt, "m", Topic::Conn, {}, {}, {}, context),
              R"({"log_level":"from-context","log_topic":"conn","message":"m","timestamp":"1970-01-01 00:00:00","zone":3})"
              "\n");
    // Now the record has a level of its own, and it replaces the one from the thread.
    EXPECT_EQ(nlohmann::json::parse(formatStructured(Level::Debug, "m", Topic::Conn, {}, {}, {}, context))["log_level"],
              "debug");
}

TEST_F(StructuredFormat, UtcWhereTheHumanLineShowsLocalTime) {
    // 1900 ms past the full minute has to show as second 01, so the fraction is cut off. Rounding
    // would give 02.
    const auto time = quarn::test::may1st10am() + std::chrono::milliseconds(1900);
    EXPECT_EQ(nlohmann::json::parse(formatStructured(Level::Info, "m", std::nullopt, {}, {}, time, {}))["timestamp"],
              "2024-05-01 10:00:01");
    // The human line is reduced to its prefix, time, level and message, so that the search text
    // below can expect "Info" right after the time.
    quarn::log::options().prefix = true;
    quarn::log::options().threadName = false;
    quarn::log::options().memory = false;
    quarn::log::options().consoleColor = false;
    const std::string human = quarn::log::sink::formatHuman(Level::Info, "m", std::nullopt, {}, {}, time, "");
    // The same moment reads 12:00:01 here and 10:00:01 above, two hours apart as the fixture's
    // zone demands.
    EXPECT_NE(human.find(" 2024-05-01 12:00:01 Info m\n"), std::string::npos) << human;
}

} // namespace
