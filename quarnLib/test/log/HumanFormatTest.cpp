// The human console line: pieces, options, colours, escaping and the UTF-8 check.

#include "quarnLib/async/currentThread.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/log/fields.h"
#include "quarnLib/log/sink/formatHuman.h"
#include "quarnLib/log/sink/sanitize.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/string/toStringOverloads.h"
#include "quarnLib/test/log/LogLineSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <thread>

#include <unistd.h>

namespace {

using quarn::log::Fields;
using quarn::log::Level;
using quarn::log::Topic;
using quarn::log::sink::formatHuman;
using quarn::log::sink::HumanContext;
using quarn::plat::ProcessStats;
using quarn::util::Size;

const std::string esc = "\x1b";
// The triple is pasted in as text, not as numbers, so its leading zeros count: "060;179;113" has
// to match the formatter's padding byte for byte.
std::string rgb(const char* triple) { return esc + "[38;2;" + triple + "m"; }
const std::string reset = esc + "[0m";
const std::string bold = esc + "[1m";

// Fixed figures instead of the real thread and process, so the expected lines can be written out
// in full. Tests that need another thread name or failing figures change a copy of this context.
HumanContext context(bool color = false) {
    return HumanContext{4711, quarn::string::Str("Service Thread"), color, [] {
                            // The sizes are bytes and show up as MiB with two decimals: 25805455 /
                            // 1048576 gives 24.61MiB and 18895340 / 1048576 gives 18.02MiB, hence
                            // "57-24.61MiB-18.02MiB" in the memory case.
                            return quarn::ErrorOr<ProcessStats>(
                                ProcessStats{57, Size(25805455), Size(18895340), 0});
                        }};
}

/// The layout options of one case; the time zone is UTC.
struct Layout {
    // The cases fill these members by position, so their order is part of each row: {true, false}
    // switches off just the timestamp, and members left out keep the defaults given here.
    bool prefix = true;
    bool timestamp = true;
    bool threadName = false;
    bool memory = false;
    bool location = false;
};

class HumanFormat : public testing::Test {
protected:
    // Writes all five layout switches at once, so a second apply() in the same test starts from
    // the defaults and not from the previous layout. Colour is switched off here too; a test that
    // wants the option on must set it afterwards.
    void apply(const Layout& l) {
        auto& o = quarn::log::options();
        o.prefix = l.prefix;
        o.timestamp = l.timestamp;
        o.threadName = l.threadName;
        o.memory = l.memory;
        o.location = l.location;
        o.consoleColor = false;
    }

    // apply() writes to the options object shared by the whole process, so this guard lives as
    // long as the test.
    quarn::test::ScopedLineOptions options_;
    // Times are printed in local time; the expected 10:00:00 holds only while the zone is UTC.
    quarn::test::ScopedTimeZone zone_{"UTC0"};
};

TEST_F(HumanFormat, LinesOfTheLayouts) {
    // The expected location text is made from this same object, so moving the code does not break
    // the location case.
    const auto here = std::source_location::current();
    const std::string where = quarn::toString(here);
    const Fields id7 = quarn::log::makeFields("id", "7");
    const Fields idAbc = quarn::log::makeFields("id", "abc");
    struct Case {
        const char* name;
        Layout layout;
        std::optional<Level> level;
        std::optional<Topic> topic;
        const char* message;
        Fields fields;
        const char* prefix;
        std::string expected;
    };
    // A blank is added before a piece only if the line does not already end in one: "[4711] " is
    // followed directly by "message", while the time needs the added blank. An absent level prints
    // nothing, but Level::None prints "None". With the prefix option off, even the console prefix
    // "ops" is dropped.
    const Case cases[] = {
        {"prefix off: message and fields only, whatever else is on",
         {false, true, true, true, true}, Level::Info, Topic::Conn, "hello", id7, "ops", "hello id=7\n"},
        {"defaults", {}, Level::Info, Topic::Conn, "Connected", idAbc, "",
         "[4711] 2024-05-01 10:00:00 Info [Conn] Connected id=abc\n"},
        {"no level, no topic: the last rule adds the blank", {}, std::nullopt, std::nullopt, "message", {}, "",
         "[4711] 2024-05-01 10:00:00 message\n"},
        {"no time: the thread piece's blank is enough", {true, false}, std::nullopt, std::nullopt, "message", {}, "",
         "[4711] message\n"},
        {"thread name", {true, false, true}, Level::Warn, std::nullopt, "m", {}, "", "[4711-Service Thread] Warn m\n"},
        {"memory between thread and time", {true, true, false, true}, Level::Info, std::nullopt, "m", {}, "",
         "[4711] 57-24.61MiB-18.02MiB 2024-05-01 10:00:00 Info m\n"},
        {"location then console prefix", {true, false, false, false, true}, Level::Info, Topic::Conn, "m", {}, "ops",
         "[4711] Info [Conn] " + where + " [ops] m\n"},
        {"a prefix in brackets gets no second pair", {true, false}, std::nullopt, Topic::HL7Inbound, "m", {}, "[ops]",
         "[4711] [HL7Inbound] [ops] m\n"},
        {"level None", {true, false}, Level::None, std::nullopt, "m", {}, "", "[4711] None m\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        apply(c.layout);
        EXPECT_EQ(formatHuman(c.level, c.message, c.topic, c.fields, here, quarn::test::may1st10am(), c.prefix,
                              context()),
                  c.expected);
    }
}

TEST_F(HumanFormat, FieldValuesInKeyOrderWithoutQuotes) {
    // Without the prefix the line starts at the message, so the empty location and time passed
    // below leave no trace in it.
    apply({false});
    Fields fields;
    // Assigned as zeta, text, flag, count but written as count, flag, text, zeta. The nested
    // object is sorted as well: "b" is parsed first and "a" is printed first. Strings lose their
    // quotes only at the top level; inside the object the JSON form stays.
    fields["zeta"] = nlohmann::json::parse(R"({"b":[1,2],"a":null})");
    fields["text"] = "a b";
    fields["flag"] = true;
    fields["count"] = -3;
    EXPECT_EQ(formatHuman(Level::Info, "m", std::nullopt, fields, {}, {}, "", context()),
              "m count=-3 flag=true text=a b zeta={\"a\":null,\"b\":[1,2]}\n");
}

TEST_F(HumanFormat, ColouredLinesByteForByte) {
    apply({true, true, true});
    quarn::log::options().consoleColor = true; // the context decides; the option alone colours nothing
    // The thread name has a colour of its own inside the thread piece. Its reset also ends the
    // outer colour, so "] " is printed plain and a second reset closes the piece.
    const std::string thread =
        rgb("255;218;185") + "[4711-" + rgb("255;239;213") + "Service Thread" + reset + "] " + reset;
    const std::string time = rgb("154;205;050") + "2024-05-01 10:00:00" + reset;
    // Bold comes before the colour, and one reset ends both.
    const std::string errorLevel = bold + rgb("220;020;060") + "Error" + reset;
    const std::string topic = rgb("064;224;208") + "[Conn]" + reset;
    // The leading blank and the equals sign belong to the coloured key; the value after it stays
    // plain.
    const std::string key = rgb("210;180;140") + " k=" + reset;

    EXPECT_EQ(formatHuman(Level::Error, "msg", Topic::Conn, quarn::log::makeFields("k", "v"), {},
                          quarn::test::may1st10am(), "", context(true)),
              thread + time + " " + errorLevel + " " + topic + " msg" + key + "v\n");

    struct Case {
        Level level;
        std::string text;
    };
    // Error is covered by the full line above. Fatal shares its bold colour, and None is written
    // without any colour codes.
    const Case levels[] = {
        {Level::Debug, rgb("255;218;185") + "Debug" + reset},
        {Level::Info, rgb("060;179;113") + "Info" + reset},
        {Level::Warn, rgb("255;165;000") + "Warn" + reset},
        {Level::Fatal, bold + rgb("220;020;060") + "Fatal" + reset},
        {Level::None, "None"},
    };
    for (const auto& c : levels) {
        EXPECT_EQ(formatHuman(c.level, "m", std::nullopt, {}, {}, quarn::test::may1st10am(), "", context(true)),
                  thread + time + " " + c.text + " m\n");
    }

    // A coloured piece ends in a reset, not a blank: two blanks show after the thread piece.
    apply({true, false, false});
    EXPECT_EQ(formatHuman(std::nullopt, "m", Topic::Conn, {}, {}, {}, "", context(true)),
              rgb("255;218;185") + "[4711] " + reset + " " + topic + " m\n");
    // The brackets put around the console prefix lie inside its colour, and the doubled blank
    // appears here as well.
    EXPECT_EQ(formatHuman(std::nullopt, "m", std::nullopt, {}, {}, {}, "ops", context(true)),
              rgb("255;218;185") + "[4711] " + reset + " " + rgb("255;250;205") + "[ops]" + reset + " m\n");
}

TEST_F(HumanFormat, TextFromOutsideCannotForgeALine) {
    apply({});
    // Carries a line break followed by what looks like a complete Fatal record, then an escape
    // sequence, a carriage return and two more control characters.
    const std::string forged = "ok\n[4711] 2024-05-01 10:00:00 Fatal \x1b[2Jfake\r\x01\x7f";
    const std::string line = formatHuman(Level::Info, forged, std::nullopt,
                                         quarn::log::makeFields("peer\nkey", "a\r\nb\tc"), {},
                                         quarn::test::may1st10am(), "", context());
    // Line breaks become the two characters \n or \r, other control characters become \x and two
    // upper-case hex digits, and a tab stays as it is. Field keys are escaped like values, so the
    // one real line break is the last character.
    EXPECT_EQ(line, "[4711] 2024-05-01 10:00:00 Info ok\\n[4711] 2024-05-01 10:00:00 Fatal \\x1B[2Jfake\\r\\x01\\x7F "
                    "peer\\nkey=a\\r\\nb\tc\n");
}

TEST_F(HumanFormat, ThreadNameAndPrefixCannotForgeALine) {
    apply({true, false, true});
    HumanContext plain = context();
    plain.threadName = "svc\n[4711] Fatal x\r\x01";
    EXPECT_EQ(formatHuman(Level::Info, "m", std::nullopt, {}, {}, {}, "ops\r\n[4711] Fatal y", plain),
              "[4711-svc\\n[4711] Fatal x\\r\\x01] Info [ops\\r\\n[4711] Fatal y] m\n");

    // With colours on, the line must hold real escape bytes from the formatter next to escaped
    // text from the context, so both are checked in one string.
    HumanContext coloured = context(true);
    coloured.threadName = plain.threadName;
    const std::string line =
        formatHuman(Level::Info, "m", std::nullopt, {}, {}, {}, "ops\r\n[4711] Fatal y", coloured);
    // The first CR or LF found has to be the closing line break itself.
    EXPECT_EQ(line.find_first_of("\r\n"), line.size() - 1) << line;
    EXPECT_NE(line.find(rgb("255;239;213") + "svc\\n[4711] Fatal x\\r\\x01" + reset), std::string::npos) << line;
    EXPECT_NE(line.find(rgb("255;250;205") + "[ops\\r\\n[4711] Fatal y]" + reset), std::string::npos) << line;
}

TEST_F(HumanFormat, InvalidUtf8IsReplacedAndMarked) {
    apply({true, false});
    // The bad byte turns into U+FFFD (EF BF BD), and the mark goes in front of the whole line,
    // ahead of even the thread piece.
    EXPECT_EQ(formatHuman(std::nullopt, "bad \xff byte", Topic::Conn, {}, {}, {}, "", context()),
              "[INVALID UTF8 DETECTED] [4711] [Conn] bad \xEF\xBF\xBD byte\n");
    // The literal is split after \x9F because the following "e" is a hex digit and would be read
    // as part of the escape.
    EXPECT_EQ(formatHuman(std::nullopt, "Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93", Topic::Conn, {}, {}, {}, "", context()),
              "[4711] [Conn] Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93\n");

    // A text nested in a field value that is not UTF-8 is written, not fatal.
    Fields fields;
    // The object reaches the line as JSON text, and nlohmann's dump throws on invalid UTF-8 unless
    // told otherwise; the plain string beside it is written without quotes. Two bad bytes still
    // give a single mark.
    fields["obj"] = nlohmann::json::object({{"a", "x\xff"}});
    fields["str"] = "y\xfe";
    const std::string line = formatHuman(std::nullopt, "m", Topic::Conn, fields, {}, {}, "", context());
    EXPECT_EQ(line, "[INVALID UTF8 DETECTED] [4711] [Conn] m obj={\"a\":\"x\xEF\xBF\xBD\"} str=y\xEF\xBF\xBD\n");
}

TEST_F(HumanFormat, TimeIsLocalAndCutToTheSecond) {
    apply({true, true});
    // 10:00:00 plus 1900 ms is 10:00:01.9, which must print as 10:00:01 and not round up to
    // 10:00:02.
    const auto time = quarn::test::may1st10am() + std::chrono::milliseconds(1900);
    EXPECT_EQ(formatHuman(std::nullopt, "m", Topic::Conn, {}, {}, time, "", context()),
              "[4711] 2024-05-01 10:00:01 [Conn] m\n");
    // POSIX zone strings count the offset westward, so "-2" means two hours ahead of UTC: the same
    // instant now prints as 12:00:01.
    const quarn::test::ScopedTimeZone ahead("XST-2");
    EXPECT_EQ(formatHuman(std::nullopt, "m", Topic::Conn, {}, {}, time, "", context()),
              "[4711] 2024-05-01 12:00:01 [Conn] m\n");
}

TEST_F(HumanFormat, FailedProcessFiguresReachTheCaller) {
    // Memory has to be on, as the figures are shown only in that piece.
    apply({true, false, false, true});
    HumanContext failing = context();
    failing.processStats = [] {
        return quarn::ErrorOr<ProcessStats>(quarn::Error(quarn::error::Code::IO, "no figures"));
    };
    // The error comes back as a value from the callback but leaves formatHuman as an exception; no
    // line is returned without the figures.
    try {
        (void)formatHuman(Level::Info, "m", std::nullopt, {}, {}, {}, "", failing);
        FAIL() << "no error thrown";
    } catch (const quarn::Error& e) {
        EXPECT_TRUE(e.is(quarn::error::Code::IO));
    }
}

TEST_F(HumanFormat, CallingThreadIdAndName) {
    apply({true, false, true});
    // With no context given, the line shows the calling thread's kernel id, which differs from the
    // process id on any thread but the main one.
    const std::string id = std::to_string(::gettid());
    EXPECT_EQ(formatHuman(std::nullopt, "m", Topic::Conn, {}, {}, {}, ""),
              "[" + id + "-" + quarn::async::currentThreadName() + "] [Conn] m\n");

    std::string unnamed, named, pushed, inner, afterInner, outOfOrder;
    // A new thread starts without a name, which gives "Unknown". The strings are filled there and
    // compared after join(), when the thread can no longer write to them.
    std::thread([&] {
        const std::string tid = std::to_string(::gettid());
        auto line = [&] { return formatHuman(std::nullopt, "m", Topic::Conn, {}, {}, {}, ""); };
        unnamed = line();
        quarn::async::setCurrentThreadName("Service Thread");
        named = line();
        {
            // The pushed name lasts as long as the returned handle: when "sub" goes out of scope,
            // "job" shows again.
            const auto job = quarn::async::pushThreadName("job");
            pushed = line();
            {
                const auto sub = quarn::async::pushThreadName("sub");
                inner = line();
            }
            afterInner = line();
        }
        auto first = quarn::async::pushThreadName("first");
        auto second = quarn::async::pushThreadName("second");
        first.reset(); // ends before the later push: only its own name goes
        outOfOrder = quarn::async::currentThreadName();
        // Thread ids change from run to run, so each is replaced by "T". outOfOrder is left out
        // because it holds a bare name without an id.
        for (auto* s : {&unnamed, &named, &pushed, &inner, &afterInner})
            s->replace(s->find(tid), tid.size(), "T");
    }).join();
    EXPECT_EQ(unnamed, "[T-Unknown] [Conn] m\n");
    EXPECT_EQ(named, "[T-Service Thread] [Conn] m\n");
    EXPECT_EQ(pushed, "[T-job] [Conn] m\n");
    EXPECT_EQ(inner, "[T-sub] [Conn] m\n");
    EXPECT_EQ(afterInner, "[T-job] [Conn] m\n");
    EXPECT_EQ(outOfOrder, "second");
}

TEST(SanitizeUtf8, ReplacesEachBadSequenceOnce) {
    const std::string mark = "[INVALID UTF8 DETECTED] ";
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // A broken sequence counts as one unit: E2 82 without its third byte, the surrogate U+D800 (ED
    // A0 80) and U+110000 (F4 90 80 80) each give one U+FFFD. Continuation bytes with no lead byte
    // are replaced one by one, so 80 80 gives two. The mark is added once, however many
    // replacements follow.
    const Case cases[] = {
        {"valid text is unchanged", "plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
        {"empty", "", ""},
        {"stray continuation bytes, each", "a\x80\x80z", mark + "a" + fffd + fffd + "z"},
        {"byte that starts nothing", "\xFF", mark + fffd},
        {"incomplete sequence, its trail skipped", "\xE2\x82x", mark + fffd + "x"},
        {"overlong form", "\xC0\xAFx", mark + fffd + "x"},
        {"surrogate", "\xED\xA0\x80x", mark + fffd + "x"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80x", mark + fffd + "x"},
        {"cut off at the end", "ab\xE2\x82", mark + "ab" + fffd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quarn::log::sink::sanitizeUtf8(c.in), c.out);
    }
}

} // namespace
