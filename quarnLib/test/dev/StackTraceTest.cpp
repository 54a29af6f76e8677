// Stack traces and their text forms.

#include "quarnLib/dev/fatality.h"
#include "quarnLib/error/StackTrace.h"
#include "quarnLib/string/render.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

namespace stacktrace_test {

// Outside the unnamed namespace so that its name is exported to the stack trace.
[[gnu::noinline]] std::shared_ptr<quarn::error::StackTrace> captureHere() {
    // The stack is taken in the constructor, so this function is one of the frames. Being kept out
    // of line gives it a frame of its own for the tests to find.
    return std::make_shared<quarn::error::StackTrace>();
}

namespace {

using quarn::error::StackTrace;

TEST(StackTrace, OneLinePerFrameNamingTheCaller) {
    const auto trace = captureHere();
    ASSERT_GT(trace->frameCount(), 0u);
    const std::string text = trace->__toString();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find("stacktrace_test::captureHere"), std::string::npos) << text;
    // Holds only if every line, the last one included, ends with a newline and no frame text
    // contains one.
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), trace->frameCount());

    // A one-character text followed directly by the trace, as an error's text appends it.
    EXPECT_EQ(quarn::toString(" ", trace), " " + text);
}

TEST(StackTrace, FrameLinesInTheirTwoFormsDemangled) {
    const std::string text = captureHere()->__toString();
    // Two forms are allowed: "dir/file.cpp (12): name" when the source is known, and "0x1f
    // (module): (filename not available): name" when it is not.
    const std::regex withSource(R"(.+ \([0-9]+\): .+)");
    const std::regex withoutSource(R"(0x[0-9a-f]+ \(.+\): \(filename not available\): .+)");
    std::istringstream lines(text);
    bool sawCaller = false;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(std::regex_match(line, withSource) || std::regex_match(line, withoutSource)) << line;
        // Mangled C++ names begin with _Z, and the function name follows ": " in both forms.
        EXPECT_EQ(line.find(": _Z"), std::string::npos) << "mangled: " << line;
        if (line.find("stacktrace_test::captureHere()") != std::string::npos) {
            sawCaller = true;
            // This frame must have the form with a source file, as the test itself is expected to
            // have line information.
            EXPECT_TRUE(std::regex_match(line, std::regex(R"(.*dev/StackTraceTest\.cpp \([0-9]+\): .*)"))) << line;
        }
    }
    EXPECT_TRUE(sawCaller) << text;
}

TEST(StackTrace, AbsentTraces) {
    // An absent trace is rendered as a text with its type name; the null pointer is not followed.
    EXPECT_EQ(quarn::toString(std::shared_ptr<StackTrace>()), "NullPtr:quarn::error::StackTrace");
    EXPECT_EQ(quarn::toStringNoFatality(std::optional<std::reference_wrapper<StackTrace>>()),
              "NullOpt:std::reference_wrapper<quarn::error::StackTrace>");
}

TEST(Report, OneLineOnStandardError) {
    // Taken once and used for both the call and the expected text, so the two show the same line.
    const auto loc = std::source_location::current();
    testing::internal::CaptureStderr();
    quarn::dev::report(quarn::log::Level::Error, quarn::string::Str("something went wrong"), std::nullopt, loc);
    const std::string out = testing::internal::GetCapturedStderr();
    // The text for the missing trace stands where the trace would be, between the message and the
    // location.
    EXPECT_EQ(out, "something went wrong NullOpt:std::reference_wrapper<quarn::error::StackTrace> " +
                       quarn::toString(loc) + "\n");
}

} // namespace
} // namespace stacktrace_test
