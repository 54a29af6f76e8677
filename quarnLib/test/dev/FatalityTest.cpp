// The exit for conditions that must never happen.

#include "quarnLib/dev/fatality.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/log/write.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <memory>

namespace fatality_test {

// Outside the unnamed namespace so that its name is exported to the stack trace.
[[gnu::noinline]] void failDeliberately() {
    quarn::dev::fatality("deliberate failure 42", std::source_location::current());
}

/// Tells on standard error which records it receives, and can fail once more itself.
class TellingSink : public quarn::log::Sink {
public:
    explicit TellingSink(bool failAgain) : failAgain_(failAgain) {}
    void write(std::optional<quarn::log::Level> level, quarn::string::StrView, std::optional<quarn::log::Topic>,
               const quarn::log::Fields&, const std::source_location&, const quarn::log::TimeStamp&) override {
        if (level != quarn::log::Level::Fatal) return;
        std::fputs("sink received the fatal record\n", stderr);
        if (failAgain_) quarn::dev::fatality("failing again inside the sink", std::source_location::current());
    }

private:
    bool failAgain_;
};

void failWithSink(bool failAgain, quarn::log::Level level) {
    quarn::log::setLevel(level);
    quarn::log::registerSink(std::make_shared<TellingSink>(failAgain));
    failDeliberately();
}

namespace {

using testing::AllOf;
using testing::ContainsRegex;
using testing::HasSubstr;
using testing::Not;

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

} // namespace
} // namespace fatality_test
