// The exit for conditions that must never happen.

#include "SyslogReceiver.h"

#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/dev/syslog.h"
#include "quarnLib/error/fatality.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/log/write.h"
#include "quarnLib/plat/crashReport.h"
#include "quarnLib/test/support/TempFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace fatality_test {

// Outside the unnamed namespace so that its name is exported to the stack trace.
[[gnu::noinline]] void failDeliberately() {
    quarn::error::fatality("deliberate failure 42", std::source_location::current());
}

/// Tells on standard error which records it receives, and can fail once more itself.
class TellingSink : public quarn::log::Sink {
public:
    explicit TellingSink(bool failAgain) : failAgain_(failAgain) {}
    void write(std::optional<quarn::log::Level> level, quarn::string::StrView, std::optional<quarn::log::Topic>,
               const quarn::log::Fields&, const std::source_location&, const quarn::log::TimeStamp&) override {
        if (level != quarn::log::Level::Fatal) return;
        std::fputs("sink received the fatal record\n", stderr);
        if (failAgain_) quarn::error::fatality("failing again inside the sink", std::source_location::current());
    }

private:
    bool failAgain_;
};

void failWithSink(bool failAgain, quarn::log::Level level) {
    quarn::log::setLevel(level);
    quarn::log::registerSink(std::make_shared<TellingSink>(failAgain));
    failDeliberately();
}

/// Dies as the service program would: with an application object, the system log
/// on the test's socket and a crash-report folder.
void failAsService(const std::filesystem::path& dir) {
    static const char* argv[] = {"/opt/ferrow/bin/ferrowd", "--daemon"};
    static quarn::Quarn::LibApp app("FatalityTest", 2, argv);
    quarn::dev::internal::setSyslogPath(dir / "log");
    if (quarn::plat::enableCrashReporting("ferrowd", (dir / "CrashDumps").native()).failed()) std::abort();
    quarn::log::setLevel(quarn::log::Level::Debug);
    quarn::log::registerSink(std::make_shared<TellingSink>(false));
    failDeliberately();
}

namespace {

using testing::AllOf;
using testing::ContainsRegex;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

TEST(FatalityDeathTest, AbortsWithMessageStackAndLocation) {
    EXPECT_EXIT(failDeliberately(), testing::KilledBySignal(SIGABRT),
                AllOf(ContainsRegex("^[0-9]+ deliberate failure 42 "), HasSubstr("failDeliberately"),
                      ContainsRegex("dev/FatalityTest\\.cpp:[0-9]+-void fatality_test::failDeliberately\\(\\)")));
}

TEST(FatalityDeathTest, FatalRecordUnlessTheLevelIsNone) {
    EXPECT_EXIT(failWithSink(false, quarn::log::Level::Debug), testing::KilledBySignal(SIGABRT),
                AllOf(HasSubstr("sink received the fatal record"), HasSubstr("deliberate failure 42")));
    EXPECT_EXIT(failWithSink(false, quarn::log::Level::None), testing::KilledBySignal(SIGABRT),
                AllOf(Not(HasSubstr("sink received the fatal record")), HasSubstr("deliberate failure 42")));
}

TEST(FatalityDeathTest, SecondFatalityOnTheSameThreadExitsWithStatusOne) {
    // The nested call ends the process before anything else is written.
    EXPECT_EXIT(failWithSink(true, quarn::log::Level::Debug), testing::ExitedWithCode(1),
                AllOf(HasSubstr("sink received the fatal record"), Not(HasSubstr("failing again")),
                      Not(HasSubstr("deliberate failure 42"))));
}

/// A folder shared with the death-test child; only the parent listens on the log
/// socket.
class SharedFolder {
public:
    // Under /tmp: a socket path must stay short.
    SharedFolder() : folder_("FATALITY_TEST_SHARED_FOLDER", "/tmp", "fatalitytest") {
        if (!folder_.ok()) throw std::runtime_error("mkdtemp");
        if (folder_.made()) receiver_.emplace(folder_ / "log");
    }
    const std::filesystem::path& path() const { return folder_.path(); }
    quarn::test::SyslogReceiver& log() { return *receiver_; }

private:
    quarn::test::SharedTempFolder folder_; // the parent removes it
    std::optional<quarn::test::SyslogReceiver> receiver_;
};

TEST(FatalityDeathTest, RecordSystemLogAndCrashReport) {
    SharedFolder shared;
    EXPECT_EXIT(failAsService(shared.path()), testing::KilledBySignal(SIGABRT),
                HasSubstr("sink received the fatal record"));

    // One record in the system log: critical, daemon facility, under the program's name.
    const auto record = shared.log().next();
    ASSERT_TRUE(record);
    EXPECT_THAT(*record, AllOf(ContainsRegex("^<26>[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} ferrowd\\[[0-9]+\\]: [0-9]+ "
                                             "deliberate failure 42 "),
                               HasSubstr("failDeliberately"), HasSubstr("dev/FatalityTest.cpp:")));
    EXPECT_FALSE(shared.log().next());

    // One crash report, readable by its owner only, with the fatal text and the threads.
    std::vector<std::filesystem::path> reports;
    for (const auto& entry : std::filesystem::directory_iterator(shared.path() / "CrashDumps"))
        reports.push_back(entry.path());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_THAT(reports[0].filename().native(), testing::MatchesRegex("ferrowd-[0-9a-f]{8}\\.crash"));
    struct stat st {};
    ASSERT_EQ(::stat(reports[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::ifstream in(reports[0]);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_THAT(text.str(), AllOf(StartsWith("Crash report of ferrowd (process "), ContainsRegex("\nThread: [0-9]+ "),
                                  ContainsRegex("\nThreads:\n  [0-9]+ "), HasSubstr("deliberate failure 42"),
                                  HasSubstr("failDeliberately")));
}

} // namespace
} // namespace fatality_test
