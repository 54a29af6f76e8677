// The error value: its text form, the category, stack-trace capture and the cached what().

#include "quarnLib/error/Error.h"
#include "quarnLib/error/StackTrace.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/test/support/CaptureSink.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace errortest {
// Outside the unnamed namespace so that its name is exported to the stack trace.
[[gnu::noinline]] quarn::Error raisedWithTrace() {
    // The trace test looks for this function's name among the frames. If the call were inlined, it
    // would have no frame of its own to be found.
    return quarn::Error(quarn::error::Code::NotFound, "traced");
}
} // namespace errortest

namespace {

using quarn::Error;
using quarn::error::Code;

/// The location text of `loc` as this file's errors show it.
std::string here(const std::source_location& loc) {
    // Paths are shown from the folder "error" on, followed by the line, a dash and the function
    // name. It fits only locations taken in this file, because the file name is fixed.
    return fmt::format("error/ErrorTest.cpp:{}-{}", loc.line(), loc.function_name());
}

// The text is category, colon, code name, message and location, the last three separated by single
// spaces. what() gives the same text as __toString().
TEST(ErrorText, CodeMessageAndLocation) {
    const auto loc = std::source_location::current();
    const Error e = quarn::makeError(Code::NotFound, "missing", std::nullopt, loc);
    EXPECT_EQ(e.__toString(), "quarn::err:NotFound missing " + here(loc));
    EXPECT_STREQ(e.what(), e.__toString().c_str());
}

// Code 0 reads "NoError" in whatever category it is, without the category name. Separators are
// written even around an empty message, which explains the two spaces in a row. Value 99 has no
// name, so nothing follows the colon after "quarn::err".
TEST(ErrorText, NoErrorAndEmptyMessages) {
    const auto loc = std::source_location::current();
    struct Case {
        const char* what;
        Error error;
        std::string expected;
    };
    const Case cases[] = {
        {"default", Error(loc), "NoError  " + here(loc)},
        {"value 0 of a foreign category", Error(std::error_code(0, std::generic_category()), "m", loc),
         "NoError m " + here(loc)},
        {"code without message", Error(quarn::error::makeCode(Code::NotFound), loc),
         "quarn::err:NotFound  " + here(loc)},
        {"value outside the table", Error(std::error_code(99, quarn::error::category()), "m", loc),
         "quarn::err: m " + here(loc)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.error.__toString(), c.expected);
    }
}

// A handler that knows nothing of Error still gets the full text, because what() is virtual and
// the catch is by reference.
TEST(ErrorText, CaughtAsStdException) {
    const auto loc = std::source_location::current();
    try {
        throw quarn::makeError(Code::Timeout, "late", std::nullopt, loc);
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "quarn::err:Timeout late " + here(loc));
    }
}

// The value of the code alone decides: code 0 does not throw, even with a message and a foreign
// category.
TEST(ErrorThrowIfError, ThrowsACopyOnlyOfAFailure) {
    EXPECT_NO_THROW(Error(std::source_location::current()).throwIfError());
    EXPECT_NO_THROW(Error(std::error_code(0, std::generic_category()), "m").throwIfError());

    const Error failure = quarn::makeError(Code::NotFound, "missing");
    try {
        failure.throwIfError();
        ADD_FAILURE() << "nothing thrown";
    } catch (const Error& thrown) {
        EXPECT_EQ(thrown.code(), failure.code());
        EXPECT_EQ(thrown.message(), "missing");
        // The copy keeps the place where the error was made, not the place where it was thrown.
        EXPECT_EQ(thrown.location().line(), failure.location().line());
    }
    // A foreign category is thrown just the same.
    EXPECT_THROW(Error(std::error_code(ENOENT, std::system_category()), "gone").throwIfError(), Error);
}

// Error categories are compared by address, so category() must return the same object every time;
// otherwise equal codes would compare as different.
TEST(ErrorCategory, NameMessagesAndEquivalence) {
    const auto& cat = quarn::error::category();
    EXPECT_EQ(&cat, &quarn::error::category());
    EXPECT_STREQ(cat.name(), "quarn::err");

    // Both edges of the table are covered: 1 and 75 have names, while 0, 76 and the negative value
    // give an empty text instead of failing.
    const std::pair<int, const char*> messages[] = {
        {0, ""}, {76, ""}, {-1, ""}, {1, "Cancelled"}, {32, "NotFound"}, {40, "JsonParse"}, {75, "Com"},
    };
    for (const auto& [value, text] : messages) EXPECT_EQ(cat.message(value), text) << value;

    // A matching number is not enough; the category has to match too, so 32 in the system category
    // is not NotFound.
    EXPECT_TRUE(cat.equivalent(std::error_code(32, cat), 32));
    EXPECT_FALSE(cat.equivalent(std::error_code(32, std::system_category()), 32));
    // Comparing a code with a condition goes through the equivalent() functions of their
    // categories.
    EXPECT_TRUE(std::error_code(32, cat) == std::error_condition(32, cat));

    const Error e(Code::NotFound, "x");
    EXPECT_TRUE(e.is(Code::NotFound));
    EXPECT_FALSE(Error(std::error_code(32, std::system_category()), "x").is(Code::NotFound));
}

// A trace needs two things: the StackTrace topic itself switched on, and a code other than 0.
// Topic::All does not replace the topic, and code 0 gets no trace in any category.
TEST(ErrorTrace, CapturedOnlyUnderTheStackTraceFlag) {
    using quarn::log::Topic;
    struct Case {
        const char* what;
        bool stackTraceFlag;
        bool allSwitch;
        std::error_code code;
        bool expectTrace;
    };
    const Case cases[] = {
        {"own flag", true, false, quarn::error::makeCode(Code::NotFound), true},
        {"All alone does not count", false, true, quarn::error::makeCode(Code::NotFound), false},
        {"code 0 never", true, true, std::error_code(), false},
        {"code 0 of another category", true, false, std::error_code(0, std::generic_category()), false},
        {"flag off", false, false, quarn::error::makeCode(Code::NotFound), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const quarn::test::ScopedCapture capture;
        quarn::log::setTopic(Topic::StackTrace, c.stackTraceFlag);
        quarn::log::setTopic(Topic::All, c.allSwitch);
        EXPECT_EQ(Error(c.code, "m").trace() != nullptr, c.expectTrace);
        // makeError is given NotFound in every row, so here the flag alone decides, even in rows
        // whose own code is 0.
        EXPECT_EQ(quarn::makeError(Code::NotFound, "m").trace() != nullptr,
                  c.stackTraceFlag);
    }
    EXPECT_EQ(Error().trace(), nullptr);
}

// Capturing and holding a trace costs something, so copies share one trace object and moves hand
// it on. The test compares addresses to tell sharing from duplication.
TEST(ErrorTrace, TextEndsWithTheStackAndCopiesShareIt) {
    const quarn::test::ScopedCapture capture;
    quarn::log::setTopic(quarn::log::Topic::StackTrace, true);
    const Error e = errortest::raisedWithTrace();
    ASSERT_NE(e.trace(), nullptr);

    // The location lies inside raisedWithTrace, so its text is taken from the error and not from a
    // location of this test.
    const std::string withoutTrace = "quarn::err:NotFound traced " + quarn::toString(e.location());
    const std::string text = e.what();
    ASSERT_TRUE(text.starts_with(withoutTrace + " ")) << text;
    EXPECT_NE(text.find("raisedWithTrace"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');

    const Error copy = e;
    EXPECT_EQ(copy.trace().get(), e.trace().get());
    Error moved = Error(copy);
    // Noted before the move, as moved may no longer hold the trace afterwards.
    const auto* object = moved.trace().get();
    const Error target = std::move(moved);
    EXPECT_EQ(target.trace().get(), object);
}

// what() returns a pointer, so its text must be stored in the error. The test checks that it is
// built once, and that copying and assigning never leave an error with another one's text.
TEST(ErrorWhat, CachedAndCarriedByCopies) {
    const auto loc = std::source_location::current();
    Error a(Code::NotFound, "a", loc);
    const Error b(Code::Timeout, "b", loc);

    // This pointer is valid while a keeps its text, so nothing reads it after the assignment
    // below.
    const char* first = a.what();
    EXPECT_EQ(a.what(), first) << "built once, then returned unchanged";
    EXPECT_EQ(std::string(first), "quarn::err:NotFound a " + here(loc));

    const Error copy = a;
    EXPECT_STREQ(copy.what(), first);

    a = b; // a's cache held the old text
    // what() was not called on b before, so this text has to reflect the code and message that
    // came from b.
    EXPECT_EQ(std::string(a.what()), "quarn::err:Timeout b " + here(loc));
    EXPECT_EQ(a.message(), "b");
}

} // namespace
