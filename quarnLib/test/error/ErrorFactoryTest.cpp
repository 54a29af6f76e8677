// The error factory's logging rule and the conversion of exceptions into errors.

#include "quarnLib/error/Error.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/test/support/CaptureSink.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <functional>
#include <future>
#include <ios>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <typeinfo>
#include <variant>

namespace {

using quarn::Error;
using quarn::error::Code;
using quarn::log::Level;
using quarn::log::Selector;
using quarn::log::Topic;

// std::source_location has no operator==, so line, file and function name are compared one by one;
// the column is left out. The names are const char*, and wrapping one side in a string_view makes
// == compare the characters instead of the pointers.
bool sameLocation(const std::source_location& a, const std::source_location& b) {
    return a.line() == b.line() && std::string_view(a.file_name()) == b.file_name() &&
           std::string_view(a.function_name()) == b.function_name();
}

// Runs one makeError call per row under that row's level and topics, then checks the error and the
// record it left. The error must come out the same whether or not it was logged; the switches
// affect the record alone.
TEST(MakeError, LogsAtMostOneRecordUnderTheErrorRule) {
    struct Case {
        const char* what;
        std::vector<Topic> topicsOn;
        Level level;
        // A selector can name a topic, a level or a pair of both; nullopt means the caller asked
        // for no logging of its own, which leaves the decision to the Error topic.
        std::optional<Selector> logAs;
        // Expected record, if any.
        bool logged;
        // In a logged row an empty recordLevel or recordTopic is itself an expectation: the record
        // must carry no level or no topic. Rows with logged false never read these two.
        std::optional<Level> recordLevel;
        std::optional<Topic> recordTopic;
    };
    // The rule behind the rows: with the Error topic on, the error is logged under that topic and
    // logAs is ignored; otherwise it is logged as logAs, if that passes the filter. At threshold
    // Warn, Selector(Level::Info) is dropped, but the pair of Info and Conn is logged once Conn is
    // on, because a passing topic is enough. Topic::All does not stand in for the Error topic, yet
    // it does let a logAs topic through.
    const Case cases[] = {
        {"nothing enabled", {}, Level::Debug, std::nullopt, false, {}, {}},
        {"All alone does not log errors", {Topic::All}, Level::Debug, std::nullopt, false, {}, {}},
        {"Error flag", {Topic::Error}, Level::Debug, std::nullopt, true, {}, Topic::Error},
        {"Error flag wins over logAs", {Topic::Error, Topic::Conn}, Level::Debug, Selector(Topic::Conn), true, {},
         Topic::Error},
        {"All makes logAs pass", {Topic::All}, Level::Debug, Selector(Topic::Conn), true, {}, Topic::Conn},
        {"logAs of a topic that is off", {}, Level::Debug, Selector(Topic::Conn), false, {}, {}},
        {"logAs of a level that passes", {}, Level::Warn, Selector(Level::Warn), true, Level::Warn, {}},
        {"logAs of a level below the threshold", {}, Level::Warn, Selector(Level::Info), false, {}, {}},
        {"logAs pair passing by its topic", {Topic::Conn}, Level::Warn, Selector(std::pair(Level::Info, Topic::Conn)),
         true, Level::Info, Topic::Conn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One capture per row, so the count below covers this row alone. The rows also need the
        // switches of earlier ones to be gone: "All makes logAs pass" expects Topic::Conn, and
        // would get Topic::Error if that topic were still on.
        const quarn::test::ScopedCapture capture;
        quarn::log::setLevel(c.level);
        for (Topic t : c.topicsOn) quarn::log::setTopic(t, true);

        // Taken once and passed in explicitly, so that the error and its record can both be
        // checked against the same location.
        const auto loc = std::source_location::current();
        const Error e = quarn::makeError(Code::NotFound, "missing", c.logAs, loc);
        EXPECT_TRUE(e.is(Code::NotFound));
        EXPECT_EQ(e.message(), "missing");
        EXPECT_TRUE(sameLocation(e.location(), loc));

        const auto records = capture.records();
        // An ASSERT, because records[0] is read below and must exist. A wrong count leaves the
        // whole test, so the remaining rows do not run.
        ASSERT_EQ(records.size(), c.logged ? 1u : 0u);
        if (!c.logged) continue;
        EXPECT_EQ(records[0].level, c.recordLevel);
        EXPECT_EQ(records[0].topic, c.recordTopic);
        // The record holds the full text with code name, message and location, not just "missing".
        EXPECT_EQ(records[0].message, e.__toString());
        EXPECT_TRUE(records[0].fields.empty());
        EXPECT_TRUE(sameLocation(records[0].location, loc));
    }
}

// Two switches work together here: Error gets the record written, and StackTrace gets the frames
// into its text.
TEST(MakeError, LoggedTextCarriesTheTrace) {
    const quarn::test::ScopedCapture capture;
    quarn::log::setTopic(Topic::Error, true);
    // Has to be on before makeError runs, since the trace is captured while the error is being
    // built.
    quarn::log::setTopic(Topic::StackTrace, true);
    const Error e = quarn::makeError(Code::IO, "disk");
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, e.__toString());
    // Neither "disk" nor the code name contains a line break, so finding one shows that the frames
    // are in the text.
    EXPECT_NE(records[0].message.find("\n"), std::string::npos) << "one line per frame";
}

// The error code here comes from the standard generic category, so logging must not depend on the
// library's own codes.
TEST(MakeError, LoggingConstructorTakesAnyCategory) {
    const quarn::test::ScopedCapture capture;
    quarn::log::setTopic(Topic::Error, true);
    const auto code = std::make_error_code(std::errc::timed_out);
    // The nullopt sits in the place of the logAs selector and so picks the constructor that logs.
    // With no selector given, the Error topic decides.
    const Error e(code, "socket", std::nullopt);
    EXPECT_EQ(e.code(), code);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].topic, Topic::Error);
    EXPECT_EQ(records[0].message, e.__toString());
}

// One exception to throw and the code it must map to. The throw sits inside a callable, so the
// table can be built at start-up without anything being thrown until the test calls raise.
struct ExceptionCase {
    const char* what;
    std::function<void()> raise;
    Code code;
};

// Builds a thrower for exception types that can be constructed from a C string; types without such
// a constructor, like bad_alloc, get their own lambda in the table. The lambda keeps the pointer
// and not the characters, so the text must live as long as the table, as a string literal does.
template <class E>
std::function<void()> raiser(const char* text = "text") {
    return [text] { throw E(text); };
}

// A type without a code of its own takes the code of its nearest base that has one:
// bad_array_new_length becomes StdBadAlloc, system_error and ios_base::failure become StdRuntime,
// and future_error becomes StdLogic. Exceptions directly below std::exception, such as
// bad_variant_access, end at StdException. The json types follow the same pattern, with
// other_error falling back to Code::Json.
const ExceptionCase exceptionCases[] = {
    {"bad_alloc", [] { throw std::bad_alloc(); }, Code::StdBadAlloc},
    {"bad_array_new_length", [] { throw std::bad_array_new_length(); }, Code::StdBadAlloc},
    {"bad_cast", [] { throw std::bad_cast(); }, Code::StdBadCast},
    {"bad_typeid", [] { throw std::bad_typeid(); }, Code::StdBadTypeId},
    {"domain_error", raiser<std::domain_error>(), Code::StdDomain},
    {"invalid_argument", raiser<std::invalid_argument>(), Code::StdInvalidArgument},
    {"length_error", raiser<std::length_error>(), Code::StdLength},
    {"out_of_range", raiser<std::out_of_range>(), Code::StdOutOfRange},
    {"overflow_error", raiser<std::overflow_error>(), Code::StdOverflow},
    {"range_error", raiser<std::range_error>(), Code::StdRange},
    {"underflow_error", raiser<std::underflow_error>(), Code::StdUnderflow},
    {"runtime_error", raiser<std::runtime_error>(), Code::StdRuntime},
    {"system_error", [] { throw std::system_error(std::make_error_code(std::errc::io_error)); }, Code::StdRuntime},
    {"ios_base::failure", raiser<std::ios_base::failure>(), Code::StdRuntime},
    {"logic_error", raiser<std::logic_error>(), Code::StdLogic},
    {"future_error", [] { throw std::future_error(std::future_errc::no_state); }, Code::StdLogic},
    {"json parse_error", [] { [[maybe_unused]] const auto j = nlohmann::json::parse("{"); }, Code::JsonParse},
    {"json invalid_iterator",
     [] {
         // The iterator belongs to b, not to a. nlohmann::json compares the owner first and throws
         // invalid_iterator, so equal contents do not help.
         nlohmann::json a = nlohmann::json::array({1}), b = nlohmann::json::array({1});
         a.erase(b.begin());
     },
     Code::JsonInvalidIterator},
    {"json type_error", [] { (void)nlohmann::json(1).get<std::string>(); }, Code::JsonType},
    {"json out_of_range", [] { (void)nlohmann::json::array().at(3); }, Code::JsonOutOfRange},
    {"json other_error",
     [] { (void)nlohmann::json::object().patch(nlohmann::json::parse(R"([{"op":"test","path":"/a","value":1}])")); },
     Code::Json},
    {"bad_variant_access", [] { (void)std::get<int>(std::variant<int, char>('x')); }, Code::StdException},
    {"bad_function_call", [] { std::function<void()>()(); }, Code::StdException},
};

// Runs each row through fromStdException. Since many of these types derive from one another, a
// conversion that tested a base before its derived type would give too general a code, and its row
// would fail.
TEST(FromStdException, MostSpecificCodeOfTheExceptionType) {
    const quarn::test::ScopedCapture capture;
    for (const auto& c : exceptionCases) {
        SCOPED_TRACE(c.what);
        try {
            c.raise();
            // Reached if raise returns normally. Without it, a row that throws nothing would skip
            // the catch block and pass unnoticed.
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::exception& ex) {
            const auto loc = std::source_location::current();
            // With nullopt as the code, the dynamic type of the exception decides. The catch is by
            // reference, so that type is still there to be examined.
            const Error e = Error::fromStdException(ex, std::nullopt, loc);
            EXPECT_EQ(e.code(), quarn::error::makeCode(c.code)) << e.what();
            EXPECT_TRUE(sameLocation(e.location(), loc));
            EXPECT_FALSE(e.message().empty());
        }
    }
    // Checked once after the loop: no conversion in the table may have left a record.
    EXPECT_TRUE(capture.records().empty()) << "the Error topic is off";
}

// An explicit code replaces the one derived from the type, here StdOutOfRange. Spaces are cut at
// both ends of the message, while those between the words stay.
TEST(FromStdException, GivenCodeWinsAndMessageIsTrimmed) {
    const Error e = Error::fromStdException(std::out_of_range("  index 7 past the end  "), Code::InvalidState,
                                            std::source_location::current());
    EXPECT_TRUE(e.is(Code::InvalidState));
    EXPECT_EQ(e.message(), "index 7 past the end");
}

// An Error that travels as a std::exception must be recognised and returned unchanged, with its
// own code, location and text, and without a new record.
TEST(FromStdException, AnErrorComesBackAsItself) {
    const quarn::test::ScopedCapture capture;
    quarn::log::setTopic(Topic::Error, true);
    const auto madeAt = std::source_location::current();
    const Error original = quarn::makeError(Code::NotFound, "missing", std::nullopt, madeAt);
    // The baseline: makeError has logged its one record before the throw, so the final count of 1
    // proves that the conversion added none.
    ASSERT_EQ(capture.records().size(), 1u);

    try {
        throw original;
    } catch (const std::exception& ex) {
        // Timeout and the new location are decoys. Both would show up in the result if the Error
        // were treated like an ordinary exception.
        const Error back = Error::fromStdException(ex, Code::Timeout, std::source_location::current());
        EXPECT_TRUE(back.is(Code::NotFound));
        EXPECT_EQ(back.message(), "missing");
        EXPECT_TRUE(sameLocation(back.location(), madeAt));
        EXPECT_EQ(back.__toString(), original.__toString());
    }
    EXPECT_EQ(capture.records().size(), 1u) << "not logged a second time";
}

// The counterpart of the test above: an exception that is not an Error becomes a new one here, so
// this is where it gets logged, at the location passed in.
TEST(FromStdException, OtherExceptionsAreLoggedOnceUnderTheErrorFlag) {
    const quarn::test::ScopedCapture capture;
    quarn::log::setTopic(Topic::Error, true);
    const auto loc = std::source_location::current();
    const Error e = Error::fromStdException(std::runtime_error("boom"), std::nullopt, loc);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].topic, Topic::Error);
    EXPECT_EQ(records[0].message, e.__toString());
    EXPECT_TRUE(sameLocation(records[0].location, loc));
}

// Covers the two other ways into the conversion: the constructor taking an exception, and
// fromException, which takes an exception pointer and has to rethrow it to learn the type.
TEST(ErrorFromException, ConstructorAndExceptionPointer) {
    const auto loc = std::source_location::current();
    const Error fromCtor(std::invalid_argument("bad"), loc);
    EXPECT_TRUE(fromCtor.is(Code::StdInvalidArgument));
    EXPECT_EQ(fromCtor.message(), "bad");
    EXPECT_TRUE(sameLocation(fromCtor.location(), loc));

    const Error held = Error::fromException(std::make_exception_ptr(std::out_of_range("oor")), std::nullopt, loc);
    EXPECT_TRUE(held.is(Code::StdOutOfRange));
    EXPECT_EQ(held.message(), "oor");

    // Built with the plain constructor. The pointer holds a copy, and equal text shows that the
    // Timeout code and loc were both ignored for it.
    const Error original(Code::NotFound, "missing");
    const Error same = Error::fromException(std::make_exception_ptr(original), Code::Timeout, loc);
    EXPECT_EQ(same.__toString(), original.__toString());

    // The same kind of override does take effect here, because the held exception is not an Error.
    const Error overridden =
        Error::fromException(std::make_exception_ptr(std::out_of_range("oor")), Code::InvalidState, loc);
    EXPECT_TRUE(overridden.is(Code::InvalidState));
}

// fromException can convert only what derives from std::exception; an int or an empty pointer ends
// the process. EXPECT_EXIT runs the call in a child process and matches its stderr, so the test
// itself survives the abort. The first pattern expects a location in Error.cpp, not the one the
// caller passed.
TEST(ErrorFromExceptionDeathTest, ForeignExceptionIsFatal) {
    EXPECT_EXIT((void)Error::fromException(std::make_exception_ptr(42), std::nullopt, std::source_location::current()),
                testing::KilledBySignal(SIGABRT), "Failed to analyze re-thrown exception ptr.*error/Error\\.cpp:[0-9]+-");
    EXPECT_EXIT((void)Error::fromException(std::exception_ptr(), std::nullopt, std::source_location::current()),
                testing::KilledBySignal(SIGABRT), "Failed to analyze re-thrown exception ptr");
}

} // namespace
