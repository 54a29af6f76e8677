// The call form of log records (QUARN_LOG, QUARN_LOG_AT): the selector is tested
// before anything of the message is evaluated.

#include "quarnLib/log/writeMessage.h"
#include "quarnLib/test/support/CaptureSink.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace logcall_test {
namespace {

using quarn::log::Level;
using quarn::log::Topic;

/// A message piece and a location that count how often they are evaluated.
struct Counted {
    int pieces = 0;
    int locations = 0;
    int selectors = 0;

    // The number in the text tells which evaluation produced it: the first call returns "piece 1".
    std::string piece() {
        ++pieces;
        return "piece " + std::to_string(pieces);
    }
    // The default argument is evaluated where the call is written, so the result names the
    // caller's line.
    std::source_location location(std::source_location at = std::source_location::current()) {
        ++locations;
        return at;
    }
    quarn::log::Selector selector(quarn::log::Selector s) {
        ++selectors;
        return s;
    }
};

class LogCall : public testing::Test {
protected:
    // With this state a record passes only from Warn upwards or through a topic the test switches
    // on itself.
    void SetUp() override {
        quarn::log::setTopics({});
        quarn::log::setLevel(Level::Warn);
    }
    quarn::test::ScopedCapture capture_;
    Counted counted_;
};

TEST_F(LogCall, NothingOfADisabledRecordIsEvaluated) {
    // One selector of each kind: a level below Warn, a topic that is off, and a pair in which both
    // halves fail.
    const quarn::log::Selector disabled[] = {Level::Info, Topic::Conn, std::pair(Level::Debug, Topic::Conn)};
    for (const auto& s : disabled) {
        QUARN_LOG(counted_.selector(s), "never", counted_.piece(), counted_.piece());
        QUARN_LOG_AT(counted_.selector(s), counted_.location(), "never", counted_.piece());
    }
    EXPECT_EQ(counted_.pieces, 0);
    EXPECT_EQ(counted_.locations, 0);
    // Three selectors in two calls each make six evaluations; the test itself has to run even when
    // the record is dropped.
    EXPECT_EQ(counted_.selectors, 6) << "the selector is evaluated once per call";
    EXPECT_TRUE(capture_.records().empty());
}

TEST_F(LogCall, AnEnabledRecordIsBuiltOnceFromItsPieces) {
    quarn::log::setTopic(Topic::Conn, true);
    // The +1 stands for the QUARN_LOG directly below; keep the two lines together.
    const auto line = std::source_location::current().line() + 1;
    // Debug is below Warn, so the pair passes by its topic. The pieces are joined by single
    // blanks, the outer blanks of "  Lost " vanish and the empty piece adds nothing: "Lost piece 1
    // 7".
    QUARN_LOG(counted_.selector(std::pair(Level::Debug, Topic::Conn)), "  Lost ", counted_.piece(), "", 7);
    // Taken one line before the macro, so the check on records[1] can tell the given location from
    // the macro's own.
    const auto given = counted_.location();
    QUARN_LOG_AT(Level::Error, given, "At", counted_.piece());
    // A single Str keeps its outer blanks, unlike the joined message above.
    QUARN_LOG(Topic::Always, quarn::string::Str(" kept as it stands "));

    EXPECT_EQ(counted_.pieces, 2);
    EXPECT_EQ(counted_.selectors, 1);
    const auto records = capture_.records();
    // Stops the test here, since the checks below index three records.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].message, "Lost piece 1 7");
    EXPECT_EQ(records[0].level, Level::Debug);
    EXPECT_EQ(records[0].topic, Topic::Conn);
    EXPECT_EQ(records[0].location.line(), line);
    EXPECT_STREQ(records[0].location.file_name(), __FILE__);
    EXPECT_TRUE(records[0].fields.empty());

    EXPECT_EQ(records[1].message, "At piece 2");
    EXPECT_EQ(records[1].level, Level::Error);
    EXPECT_EQ(records[1].topic, std::nullopt);
    EXPECT_EQ(records[1].location.line(), given.line());

    EXPECT_EQ(records[2].message, " kept as it stands ");
    EXPECT_EQ(records[2].topic, Topic::Always);
}

TEST_F(LogCall, IsOneStatement) {
    // Usable as the body of an if without braces, with its own else.
    for (const bool log : {true, false}) {
        if (log)
            QUARN_LOG(Level::Warn, "logged");
        else
            QUARN_LOG(Level::Warn, "other branch");
    }
    const auto records = capture_.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "logged");
    EXPECT_EQ(records[1].message, "other branch");
}

} // namespace
} // namespace logcall_test
