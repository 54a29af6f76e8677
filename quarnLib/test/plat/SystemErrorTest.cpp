// Failed system calls as Error values.

#include "quarnLib/plat/systemError.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/test/support/CaptureSink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>

namespace {

using quarn::plat::internal::systemMessage;
using quarn::log::Topic;
using testing::StartsWith;

// The code comes first as at least four lowercase hex digits: EACCES is 13, so 000d, and ETIMEDOUT
// is 110, so 006e. A code without a description gives a bare N/A, with no hex part.
TEST(SystemError, CodeTextIsHexDashDescription) {
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {ENOENT, "0002-No such file or directory"},
        {EACCES, "000d-Permission denied"},
        {ETIMEDOUT, "006e-Connection timed out"},
        {0, "0000-Success"},
        {100000, "N/A"}, // no description
        {-1, "N/A"},
    };
    for (const auto& c : cases) EXPECT_EQ(systemMessage(c.code), c.text) << c.code;
}

TEST(SystemError, TextIgnoresTheProcessLocale) {
    // Whatever locales the machine has, the text stays the untranslated one.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    // The empty name takes the locale from the environment. The name read before it is held in a
    // std::string because a later setlocale call may overwrite the buffer it returned.
    std::setlocale(LC_ALL, "");
    EXPECT_EQ(systemMessage(ENOENT), "0002-No such file or directory");
    // The locale belongs to the whole process, so it is put back for the tests that run after this
    // one.
    std::setlocale(LC_ALL, before.c_str());
}

TEST(SystemError, ErrorTextNamesCategoryCodeMessageAndLocation) {
    // One location goes both into the error and into the expected text, so the comparison does not
    // depend on where either is built.
    const auto loc = std::source_location::current();
    const quarn::Error e = quarn::plat::makeSystemError(ENOENT, "Failed to open /data/a.dcm", std::nullopt, loc);
    EXPECT_TRUE(e.failed());
    EXPECT_EQ(e.code(), std::error_code(ENOENT, std::system_category()));
    EXPECT_EQ(quarn::toString(e),
              "system:0002-No such file or directory Failed to open /data/a.dcm " + quarn::toString(loc));

    // A code without a description still keeps the category and the caller's message. Only the
    // start is compared, as the location follows.
    const quarn::Error unknown = quarn::plat::makeSystemError(100000, "odd", std::nullopt, loc);
    EXPECT_THAT(quarn::toString(unknown), StartsWith("system:N/A odd "));

    // Code 0 yields an Error that has not failed, and its text opens with NoError instead of the
    // category and code.
    const quarn::Error none = quarn::plat::makeSystemError(0, "fine", std::nullopt, loc);
    EXPECT_FALSE(none.failed());
    EXPECT_THAT(quarn::toString(none), StartsWith("NoError fine "));
}

// The Error topic's own flag wins over a given target. When it is off, the target decides the
// topic, and the All switch alone does not bring a record under Error.
TEST(SystemError, LoggedUnderTheErrorTopicsOwnFlagElseTheGivenTarget) {
    const struct {
        const char* name;
        bool errorTopic;
        bool allSwitch;
        std::optional<quarn::log::Selector> logAs;
        std::optional<Topic> expected; // the topic of the one record, or no record
    } cases[] = {
        {"Error topic on, target given", true, false, Topic::Process, Topic::Error},
        {"only All, no target", false, true, std::nullopt, std::nullopt},
        {"only All, target given", false, true, Topic::Process, Topic::Process},
        {"nothing on, target given", false, false, Topic::Process, std::nullopt},
    };
    for (const auto& c : cases) {
        const quarn::test::ScopedCapture capture;
        quarn::log::setTopic(Topic::Error, c.errorTopic);
        quarn::log::setTopic(Topic::All, c.allSwitch);
        // Process stays off by itself in each row, so a record under Process can only have got
        // through by All.
        quarn::log::setTopic(Topic::Process, false);
        (void)quarn::plat::makeSystemError(EPIPE, "Failed to write", c.logAs);
        const auto records = capture.records();
        if (!c.expected) {
            EXPECT_TRUE(records.empty()) << c.name;
            continue;
        }
        // This has to stop the test on a mismatch, since the next lines index the first record.
        ASSERT_EQ(records.size(), 1u) << c.name;
        EXPECT_EQ(records[0].topic, c.expected) << c.name;
        // EPIPE is 32, which is 0020 in hex.
        EXPECT_THAT(records[0].message, StartsWith("system:0020-Broken pipe Failed to write")) << c.name;
    }
}

} // namespace
