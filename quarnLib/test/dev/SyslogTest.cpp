// Reports to the system log.

#include "SyslogReceiver.h"

#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/dev/fatality.h"
#include "quarnLib/dev/syslog.h"
#include "quarnLib/error/StackTrace.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/test/support/ScopedTimeZone.h"
#include "quarnLib/test/support/TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

namespace syslog_test {

// The trace is passed by reference and must live until report returns. The location is taken here,
// so the record names this file.
[[gnu::noinline]] void reportWithTrace(quarn::error::StackTrace& trace) {
    quarn::dev::report(quarn::log::Level::Error, quarn::string::Str("cannot reach the archive"), std::ref(trace),
                       std::source_location::current());
}

namespace {

using quarn::dev::internal::syslogRecord;
using quarn::log::Level;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::StartsWith;

std::string pidText() { return std::to_string(::getpid()); }

TEST(SyslogRecord, PriorityFollowsTheLevel) {
    const quarn::test::ScopedTimeZone zone("UTC0");
    // The number is facility * 8 + severity. The daemon facility is 3, which gives 24; debug (7)
    // makes 31, informational (6) 30, warning (4) 28, error (3) 27 and critical (2) 26.
    const struct {
        Level level;
        const char* prefix;
    } cases[] = {{Level::Debug, "<31>"}, {Level::Info, "<30>"}, {Level::Warn, "<28>"},
                 {Level::Error, "<27>"}, {Level::Fatal, "<26>"}};
    for (const auto& c : cases)
        EXPECT_THAT(syslogRecord(c.level, "ferrowd", "x", 0), StartsWith(c.prefix)) << quarn::toString(c.level);
}

TEST(SyslogRecord, LocalTimeWithEnglishMonthIdentAndProcess) {
    // 86400 + 3723 seconds is one day, 1 hour, 2 minutes and 3 seconds after the epoch. In a POSIX
    // zone text the sign is reversed: XST-2 lies east of UTC, so 22:13:20 becomes 00:13:20.
    const struct {
        const char* zone;
        std::time_t time;
        const char* stamp;
    } cases[] = {
        {"UTC0", 86400 + 3723, "Jan  2 01:02:03"},            // a one-digit day is padded with a blank
        {"XST-2", 1'700'000'000, "Nov 15 00:13:20"},          // two hours east of UTC: the next day
        {"UTC0", 1'700'000'000, "Nov 14 22:13:20"},
    };
    for (const auto& c : cases) {
        // Lives for one round only, so that a case does not inherit the zone of the one before.
        const quarn::test::ScopedTimeZone zone(c.zone);
        EXPECT_EQ(syslogRecord(Level::Info, "ferrowd", "service started", c.time),
                  std::string("<30>") + c.stamp + " ferrowd[" + pidText() + "]: service started")
            << c.zone;
    }
}

TEST(SyslogRecord, LongTextIsCutToOneDatagram) {
    const std::string text(200 * 1024, 'a');
    const std::string record = syslogRecord(Level::Error, "ferrowd", text, 0);
    EXPECT_LT(record.size(), 64u * 1024);
    // The lower bound shows that the text was shortened and not dropped.
    EXPECT_GT(record.size(), 32u * 1024);
}

// Puts a socket of the test's own in place of the system log for the length of a test.
class ReportToSyslog : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        // Bound before the path is handed over, so a report finds a listening socket from the
        // start.
        receiver_.emplace(dir_ / "log");
        quarn::dev::internal::setSyslogPath(receiver_->path());
    }
    void TearDown() override {
        // The path is changed while the receiver still exists; resetting the receiver then closes
        // the socket and unlinks its file.
        quarn::dev::internal::setSyslogPath("");
        receiver_.reset();
    }

    // Under /tmp: a socket path must stay short.
    quarn::test::TempFolder dir_{"/tmp", "syslogtest"};
    // Optional because it can be bound only after SetUp has checked the folder. Declared after
    // dir_, so it is destroyed before the folder.
    std::optional<quarn::test::SyslogReceiver> receiver_;
};

TEST_F(ReportToSyslog, OneRecordUnderTheProgramsFileName) {
    // The record must carry the file name from argv[0], "ferrowd", and neither the whole path nor
    // the application name "SyslogTest".
    const char* argv[] = {"/opt/ferrow/bin/ferrowd", "--daemon"};
    const quarn::Quarn::LibApp app("SyslogTest", 2, argv);
    const auto loc = std::source_location::current();
    testing::internal::CaptureStderr();
    quarn::dev::report(Level::Warn, quarn::string::Str("disk almost full"), std::nullopt, loc);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // A datagram on a local socket is queued by the time the send returns, so reading without
    // waiting is enough.
    const auto record = receiver_->next();
    ASSERT_TRUE(record);
    EXPECT_THAT(*record, MatchesRegex("<28>[A-Z][a-z][a-z] [ 0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] .*"));
    // The location follows the message directly: unlike the report on standard error, a record
    // without a trace has no text in its place.
    EXPECT_THAT(*record, HasSubstr(" ferrowd[" + pidText() + "]: disk almost full " + quarn::toString(loc)));
    EXPECT_FALSE(receiver_->next());
}

TEST_F(ReportToSyslog, TraceBetweenMessageAndLocation) {
    const char* argv[] = {"/opt/ferrow/bin/ferrowd"};
    const quarn::Quarn::LibApp app("SyslogTest", 1, argv);
    quarn::error::StackTrace trace;
    reportWithTrace(trace);
    const auto record = receiver_->next();
    ASSERT_TRUE(record);
    const auto message = record->find("]: cannot reach the archive ");
    const auto frame = record->find("syslog_test::");
    const auto location = record->find("dev/SyslogTest.cpp:");
    // npos is the largest value of its type, so a missing part could pass the order checks below.
    // Each position is therefore checked first.
    ASSERT_NE(message, std::string::npos) << *record;
    ASSERT_NE(frame, std::string::npos) << *record;
    ASSERT_NE(location, std::string::npos) << *record;
    EXPECT_LT(message, frame);
    EXPECT_LT(frame, location);
}

TEST_F(ReportToSyslog, MissingLogSocketLosesTheRecordQuietly) {
    const char* argv[] = {"/opt/ferrow/bin/ferrowd"};
    const quarn::Quarn::LibApp app("SyslogTest", 1, argv);
    // A name in the test's folder that has no socket; the receiver stays bound to "log".
    quarn::dev::internal::setSyslogPath((dir_ / "absent").native());
    EXPECT_FALSE(quarn::dev::internal::sendToSyslog(Level::Error, "ferrowd", "lost"));
    // The failed send must not throw, end the process or fall back to the receiver's socket.
    quarn::dev::report(Level::Error, quarn::string::Str("lost"), std::nullopt, std::source_location::current());
    EXPECT_FALSE(receiver_->next());
}

} // namespace
} // namespace syslog_test
