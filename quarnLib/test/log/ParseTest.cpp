/*
 * Checks how text becomes log levels, console formats and topics, and how a comma-separated list
 * becomes a vector of topics. Single names mostly go through fromStringChecked, which hands
 * failures back as a result, while __fromString and parseTopics are also called directly and
 * throw. The list tests pass in their own vector, which shows that topics are added one after
 * another and that those before a failing name remain. Two helpers carry the single-name checks,
 * one for success and one for failure.
 */
#include "quarnLib/log/parse.h"
#include "quarnLib/string/fromString.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace {

using quarn::error::Code;
using quarn::log::ConsoleFormat;
using quarn::log::Level;
using quarn::log::Topic;
using quarn::string::Str;

// E is deduced from the expected value, so callers just pass the text and the enumerator. A failed
// ASSERT leaves this helper but not the calling test, so the names after it are still tried.
template <class E>
void expectName(std::string_view text, E expected) {
    SCOPED_TRACE(text);
    const auto r = quarn::fromStringChecked<E>(text);
    ASSERT_TRUE(r.hasValue()) << r.error().what();
    EXPECT_EQ(*r, expected);
}

// Nothing in the arguments tells the enumeration, so callers have to name E. Beyond failing, the
// error must carry the FromString code.
template <class E>
void expectNoName(std::string_view text) {
    SCOPED_TRACE(text);
    const auto r = quarn::fromStringChecked<E>(text);
    ASSERT_FALSE(r.hasValue());
    EXPECT_TRUE(r.error().is(Code::FromString)) << r.error().what();
}

TEST(LogParse, NamesMatchWholeWithLettersFolded) {
    expectName("debug", Level::Debug);
    expectName("DEBUG", Level::Debug);
    expectName("warn", Level::Warn);
    expectName("INFO", Level::Info);
    expectName("None", Level::None);
    expectName("structured", ConsoleFormat::Structured);
    expectName("HUMAN", ConsoleFormat::Human);
    expectName("all", Topic::All);
    expectName("ALWAYS", Topic::Always);
    expectName("conn", Topic::Conn);
    expectName("dicom", Topic::DICOM);
    expectName("Test", Topic::Test);
    expectName("RpcDebug", Topic::RpcDebug);
    expectName("FerrowStatus", Topic::FerrowStatus);
}

TEST(LogParse, AnythingElseFails) {
    // Blanks around a name are not trimmed, a beginning such as "Inf" is not enough, and digits
    // are not taken as an enumerator's number.
    for (std::string_view text : {"Warning", " Info", "Info ", "", "Inf", "2", "verbose"}) expectNoName<Level>(text);
    // "26" is the number of Conn, as the last test shows, but still not its name. "Human" is a
    // name, though of another enumeration.
    for (std::string_view text : {"26", "Con", " Conn", "", "Human"}) expectNoName<Topic>(text);
    for (std::string_view text : {"", "json", "Debug"}) expectNoName<ConsoleFormat>(text);
}

TEST(LogParse, ErrorNamesTheTextAndTheEnumeration) {
    // The three conversions take a Str, a literal and a std::string in turn, so the message is
    // checked for each kind of input text.
    const auto level = quarn::fromStringChecked<Level>(Str("verbose"));
    ASSERT_FALSE(level.hasValue());
    EXPECT_EQ(level.error().message(), "Failed to translate verbose to enum quarn::log::Level");
    const auto topic = quarn::fromStringChecked<Topic>("Nope");
    ASSERT_FALSE(topic.hasValue());
    EXPECT_EQ(topic.error().message(), "Failed to translate Nope to enum quarn::log::Topic");
    const auto format = quarn::fromStringChecked<ConsoleFormat>(std::string("x"));
    ASSERT_FALSE(format.hasValue());
    EXPECT_EQ(format.error().message(), "Failed to translate x to enum quarn::log::ConsoleFormat");
}

TEST(LogParse, TheHookThrowsAndConvertFromStringReturns) {
    Level level = Level::Info;
    EXPECT_THROW(quarn::log::__fromString("loud", level), quarn::Error);
    // Here the failure comes back as an Error object instead of being thrown, and success is an
    // Error for which failed() is false.
    const quarn::Error e = quarn::string::convertFromString(level, "loud");
    EXPECT_TRUE(e.is(Code::FromString));
    EXPECT_FALSE(quarn::string::convertFromString(level, "fatal").failed());
    // The variable began as Info, so this shows that the successful conversion wrote to it.
    EXPECT_EQ(level, Level::Fatal);
}

TEST(LogParse, ReservedTopicSlotIsNeverMatched) {
    // Slot 35 has the empty name; no text, the empty one included, converts to it.
    expectNoName<Topic>("");
    for (auto name : quarn::string::EnumNames<Topic>::names) {
        // The empty name belongs to the reserved slot and would fail the conversion below.
        if (name.empty()) continue;
        const auto r = quarn::fromStringChecked<Topic>(name);
        ASSERT_TRUE(r.hasValue()) << name;
        EXPECT_NE(static_cast<unsigned>(*r), 35U) << name;
        // Going from name to value and back must give the same name, which would break if two
        // topics shared a name apart from letter case.
        EXPECT_EQ(quarn::string::enumName(*r), name);
    }
}

TEST(LogParseTopics, Lists) {
    struct Case {
        std::string_view text;
        std::vector<Topic> topics;
    };
    // Braces, tabs and line breaks come off the ends of the list, so "\t{\r\n}\n" shrinks to
    // nothing and gives no topics instead of one empty name. Around a single name blanks go too:
    // "dicom " in the sixth case is still DICOM. Order and repeats are kept, as in "Conn, conn".
    const Case cases[] = {
        {"", {}},
        {"{}", {}},
        {"\t{\r\n}\n", {}},
        {"Conn", {Topic::Conn}},
        {"{Conn, DICOM}\n", {Topic::Conn, Topic::DICOM}},
        {"Conn,\tdicom ,\r\nAll", {Topic::Conn, Topic::DICOM, Topic::All}},
        {"Conn, conn", {Topic::Conn, Topic::Conn}},
        {"{{Sentry}}", {Topic::Sentry}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<Topic> out;
        EXPECT_NO_THROW(quarn::log::parseTopics(Str(c.text), out));
        EXPECT_EQ(out, c.topics);
    }
}

TEST(LogParseTopics, FirstFailingNameThrowsAndEarlierOnesStay) {
    struct Case {
        std::string_view text;
        std::vector<Topic> before;
    };
    // Names are converted from left to right. For "Conn, Nope, DICOM" Conn is added, Nope throws,
    // and DICOM is never reached.
    const Case cases[] = {
        {"{ }", {}},                       // the blank survives the outer trim: one empty name
        {"Conn,,DICOM", {Topic::Conn}},    // the empty piece between the commas
        {"Conn,", {Topic::Conn}},          // a trailing comma leaves an empty piece
        {"Conn, Nope, DICOM", {Topic::Conn}},
        {" {Conn}", {}},                   // the blank is not trimmed around the braces
        {"26", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<Topic> out;
        // A try block is used rather than EXPECT_THROW because the code of the caught error is
        // checked too, and the vector after it.
        try {
            quarn::log::parseTopics(Str(c.text), out);
            ADD_FAILURE() << "no error";
        } catch (const quarn::Error& e) {
            EXPECT_TRUE(e.is(Code::FromString)) << e.what();
        }
        EXPECT_EQ(out, c.before);
    }
}

TEST(LogParseTopics, ReachedThroughTheTopicListRule) {
    const auto topics = quarn::fromStringChecked<std::vector<Topic>>("{Conn, DICOM}\n");
    ASSERT_TRUE(topics.hasValue()) << topics.error().what();
    EXPECT_EQ(*topics, (std::vector<Topic>{Topic::Conn, Topic::DICOM}));
    // Pins the numeric values, so inserting a topic ahead of these two in the enumeration makes
    // the test fail.
    EXPECT_EQ(static_cast<unsigned>((*topics)[0]), 26U);
    EXPECT_EQ(static_cast<unsigned>((*topics)[1]), 33U);

    // Through this path the same failure is returned as an error, so unlike with parseTopics the
    // caller gets no partial list.
    const auto bad = quarn::fromStringChecked<std::vector<Topic>>(Str("Conn,,DICOM"));
    ASSERT_FALSE(bad.hasValue());
    EXPECT_TRUE(bad.error().is(Code::FromString)) << bad.error().what();
}

} // namespace
