// Which records pass: levels, topics, the All switch and Always; the setters of the
// options, by value and by name.

#include "quarnLib/log/Options.h"
#include "quarnLib/test/log/LogLineSupport.h"
#include "quarnLib/test/support/CaptureSink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace logfilter_test {
namespace {

using quarn::log::isEnabled;
using quarn::log::Level;
using quarn::log::Selector;
using quarn::log::Topic;

// Lists the topics in enum order, whatever the order they were switched on in, so expected lists
// must follow that order. Always has no flag and cannot appear.
std::vector<Topic> topicsOn() {
    std::vector<Topic> on;
    for (std::size_t i = 0; i < quarn::log::flaggedTopicCount; ++i)
        if (quarn::log::options().enabledTopics[i].load()) on.push_back(static_cast<Topic>(i));
    return on;
}

TEST(LogFilter, SelectorTable) {
    struct Case {
        const char* what;
        Level level;
        std::vector<Topic> on;
        Selector selector;
        bool passes;
    };
    // A pair passes if either half does. The level threshold does not affect topics, and
    // Level::None ranks above Fatal: as a threshold it stops every other level but lets a None
    // record through.
    const Case cases[] = {
        {"Always with nothing enabled", Level::None, {}, Topic::Always, true},
        {"topic that is off", Level::Debug, {}, Topic::Conn, false},
        {"topic that is on", Level::Debug, {Topic::Conn}, Topic::Conn, true},
        {"All enables every topic", Level::Debug, {Topic::All}, Topic::Conn, true},
        {"level below the threshold", Level::Warn, {}, Level::Info, false},
        {"level at the threshold", Level::Warn, {}, Level::Warn, true},
        {"level above the threshold", Level::Warn, {}, Level::Error, true},
        {"pair passing by its topic", Level::Warn, {Topic::Conn}, std::pair(Level::Info, Topic::Conn), true},
        {"pair failing both", Level::Warn, {}, std::pair(Level::Info, Topic::Conn), false},
        {"pair passing by its level", Level::Warn, {}, std::pair(Level::Error, Topic::Conn), true},
        {"None: Fatal fails", Level::None, {}, Level::Fatal, false},
        {"None: None passes", Level::None, {}, Level::None, true},
        {"None does not touch topics", Level::None, {Topic::Conn}, Topic::Conn, true},
        {"pair with Always", Level::None, {}, std::pair(Level::Debug, Topic::Always), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const quarn::test::ScopedCapture restore;
        // Clear first, then switch on the row's topics; the other way round they would be cleared
        // again.
        quarn::log::setTopics({});
        quarn::log::setLevel(c.level);
        for (Topic t : c.on) quarn::log::setTopic(t, true);
        EXPECT_EQ(isEnabled(c.selector), c.passes);
    }
}

TEST(LogFilter, SetTopicsReplacesTheSetButKeepsTheTestTopics) {
    const quarn::test::ScopedCapture restore;
    for (Topic t : {Topic::Test, Topic::TestSequence, Topic::Env, Topic::Conn, Topic::RpcDebug, Topic::All})
        quarn::log::setTopic(t, true);

    // The returned list leaves out All and the test topics although they were on. All is switched
    // off with the rest, while the test topics stay.
    const auto wasOn = quarn::log::setTopics({});
    EXPECT_EQ(wasOn, (std::vector<Topic>{Topic::Env, Topic::Conn, Topic::RpcDebug}));
    EXPECT_EQ(topicsOn(), (std::vector<Topic>{Topic::Test, Topic::TestSequence}));

    // Only test topics were on, so nothing is reported as previous. Always is accepted without
    // leaving a flag, and naming Conn twice has the same effect as once.
    EXPECT_TRUE(quarn::log::setTopics({Topic::Always, Topic::Conn, Topic::Conn}).empty());
    EXPECT_EQ(topicsOn(), (std::vector<Topic>{Topic::Test, Topic::TestSequence, Topic::Conn}));

    // All is a flag of its own: setting it replaces Conn and does not raise the flags of other
    // topics.
    quarn::log::setTopics({Topic::All});
    EXPECT_EQ(topicsOn(), (std::vector<Topic>{Topic::Test, Topic::TestSequence, Topic::All}));
}

TEST(LogFilter, SettersReturnThePreviousState) {
    const quarn::test::ScopedCapture restore;
    // The result is ignored because the level before the test is not known; the next call has a
    // defined previous value.
    quarn::log::setLevel(Level::Info);
    EXPECT_EQ(quarn::log::setLevel(Level::Error), Level::Info);
    EXPECT_EQ(quarn::log::options().level.load(), Level::Error);

    quarn::log::setTopic(Topic::Conn, false);
    EXPECT_FALSE(quarn::log::setTopic(Topic::Conn, true));
    EXPECT_TRUE(quarn::log::setTopic(Topic::Conn, false));
    // Reports true as the previous state and changes nothing, so Always still passes afterwards.
    EXPECT_TRUE(quarn::log::setTopic(Topic::Always, false)) << "Always has no flag";
    EXPECT_TRUE(isEnabled(Topic::Always));
}

TEST(LogFilter, LevelNames) {
    struct Case {
        const char* name;
        std::optional<Level> level; // empty: names no level
    };
    // Letter case is ignored, but the rest must match exactly: no surrounding blanks, no numbers
    // and no longer forms such as "Warning".
    const Case cases[] = {
        {"debug", Level::Debug}, {"INFO", Level::Info}, {"Warn", Level::Warn}, {"eRRoR", Level::Error},
        {"fatal", Level::Fatal}, {"NONE", Level::None}, {" Info", std::nullopt}, {"Info ", std::nullopt},
        {"", std::nullopt},      {"2", std::nullopt},   {"Warning", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const quarn::test::ScopedCapture restore;
        quarn::log::setLevel(Level::Warn);
        // Must come before setLevel(c.name), which moves the threshold. With Warn set, "debug"
        // gives false, "fatal" gives true, and a name of no level gives false.
        EXPECT_EQ(quarn::log::isLevelEnabled(c.name), c.level && *c.level >= Level::Warn);

        // A bad name changes nothing and returns the current level, so the return value alone does
        // not tell success from failure; the next check looks at the stored level.
        EXPECT_EQ(quarn::log::setLevel(c.name), Level::Warn) << "the previous level, or the current one";
        EXPECT_EQ(quarn::log::options().level.load(), c.level.value_or(Level::Warn));
        if (c.level) {
            EXPECT_EQ(quarn::log::setLevel(Level::Warn), *c.level);
        }
    }
}

TEST(LogFilter, TopicNames) {
    struct Case {
        const char* name;
        bool passes; // with Conn on and nothing else
    };
    // Asking for "All" checks the All switch itself, which is off here even though Conn is on.
    // "26" shows that digits are not taken as a topic's number.
    const Case cases[] = {
        {"conn", true},  {"CONN", true},    {"Always", true}, {"aLWAYS", true}, {"DICOM", false},
        {"All", false},  {"Conn ", false},  {"26", false},    {"", false},      {"Nope", false},
    };
    const quarn::test::ScopedCapture restore;
    quarn::log::setTopics({Topic::Conn});
    for (const auto& c : cases) EXPECT_EQ(quarn::log::isTopicEnabled(c.name), c.passes) << c.name;
    // All lets through topics that have no flag set, such as DICOM, but the name must still be
    // that of a topic.
    quarn::log::setTopic(Topic::All, true);
    EXPECT_TRUE(quarn::log::isTopicEnabled("dicom"));
    EXPECT_FALSE(quarn::log::isTopicEnabled("Nope")) << "a name of no topic fails also with All on";
}

TEST(LogFilter, ConsoleFormatSetter) {
    using quarn::log::ConsoleFormat;
    const quarn::test::ScopedLineOptions restore;
    // A reference to the live option, so each load below sees what the setter has just stored.
    auto& format = quarn::log::options().consoleFormat;
    format = ConsoleFormat::Human;
    EXPECT_EQ(quarn::log::setConsoleFormat(ConsoleFormat::Structured), ConsoleFormat::Human);
    EXPECT_EQ(format.load(), ConsoleFormat::Structured);
    EXPECT_EQ(quarn::log::setConsoleFormat("human"), ConsoleFormat::Structured);
    EXPECT_EQ(format.load(), ConsoleFormat::Human);
    EXPECT_EQ(quarn::log::setConsoleFormat("STRUCTURED"), ConsoleFormat::Human);
    EXPECT_EQ(format.load(), ConsoleFormat::Structured);
    // Structured is in force at this point, so " Human" would show as a change if the blank were
    // ignored.
    for (const char* bad : {"json", "", " Human", "1"}) {
        EXPECT_EQ(quarn::log::setConsoleFormat(bad), ConsoleFormat::Structured) << bad;
        EXPECT_EQ(format.load(), ConsoleFormat::Structured) << bad;
    }
}

TEST(LogFilter, AnUnknownNameMakesTheConversionError) {
    const quarn::test::ScopedCapture capture;
    quarn::log::setTopic(Topic::Error, true); // errors log themselves at creation
    quarn::log::setLevel(Level::Info);
    EXPECT_EQ(quarn::log::setLevel("Loud"), Level::Info);
    EXPECT_FALSE(quarn::log::isLevelEnabled("Loud"));
    EXPECT_FALSE(quarn::log::isTopicEnabled("Nope"));
    // The unknown name leaves the format alone, so the returned value equals the stored one.
    EXPECT_EQ(quarn::log::setConsoleFormat("json"), quarn::log::options().consoleFormat.load());

    std::vector<std::string> messages;
    for (const auto& r : capture.records()) messages.emplace_back(r.message);
    const auto error = [](const char* text) { return testing::HasSubstr(text); };
    // Exactly one record per failed conversion, in call order. "Loud" appears twice because
    // setLevel and isLevelEnabled each convert it. Only part of each message is matched.
    EXPECT_THAT(messages, testing::ElementsAre(error("Failed to translate Loud to enum quarn::log::Level"),
                                               error("Failed to translate Loud to enum quarn::log::Level"),
                                               error("Failed to translate Nope to enum quarn::log::Topic"),
                                               error("Failed to translate json to enum quarn::log::ConsoleFormat")));
}

TEST(LogFilter, ClearTopicsAndEnableTopicsAreTheHalvesOfSetTopics) {
    const quarn::test::ScopedCapture restore;
    for (Topic t : {Topic::TestDetail, Topic::Env, Topic::Conn, Topic::All}) quarn::log::setTopic(t, true);

    // Env and Conn are reported and switched off. All is switched off without being reported, and
    // TestDetail stays on, so the second call has nothing to return.
    EXPECT_EQ(quarn::log::clearTopics(), (std::vector<Topic>{Topic::Env, Topic::Conn}));
    EXPECT_EQ(topicsOn(), (std::vector<Topic>{Topic::TestDetail}));
    EXPECT_TRUE(quarn::log::clearTopics().empty());

    // Repeated topics and Always are harmless here too. The result comes back in enum order, so
    // DICOM follows Conn.
    quarn::log::enableTopics({Topic::Conn, Topic::Always, Topic::Conn, Topic::DICOM});
    EXPECT_EQ(topicsOn(), (std::vector<Topic>{Topic::TestDetail, Topic::Conn, Topic::DICOM}));
    quarn::log::enableTopics({Topic::Env});
    EXPECT_EQ(topicsOn(), (std::vector<Topic>{Topic::TestDetail, Topic::Env, Topic::Conn, Topic::DICOM}))
        << "nothing is switched off";
}

TEST(LogFilter, ConcurrentLevelExchangesLoseNoValue) {
    // Each thread stores its own level once; every value stored is handed back
    // exactly once, by a later exchange or as the final level.
    const quarn::test::ScopedCapture restore;
    quarn::log::setLevel(Level::Debug);
    // Together with the starting Debug these are six different values, so a lost or doubled one
    // can be told apart from the rest.
    const Level mine[] = {Level::Info, Level::Warn, Level::Error, Level::Fatal, Level::None};
    std::array<Level, 5> previous{};
    std::vector<std::thread> threads;
    // Holds the threads back until all have been created, so that their exchanges are more likely
    // to overlap.
    std::atomic<bool> go{false};
    // Each thread copies i and writes only its own slot of previous, so the array needs no lock;
    // it is read after the joins.
    for (std::size_t i = 0; i < previous.size(); ++i)
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            previous[i] = quarn::log::setLevel(mine[i]);
        });
    go = true;
    for (auto& t : threads) t.join();
    std::vector<Level> seen(previous.begin(), previous.end());
    // The last level stored was handed back to no thread and has to be added here: five previous
    // values plus this one make six.
    seen.push_back(quarn::log::options().level.load());
    // The order of the exchanges differs between runs, so only the set of values is compared. If
    // two threads both got Debug back, it would appear twice and another level would be absent.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<Level>{Level::Debug, Level::Info, Level::Warn, Level::Error, Level::Fatal,
                                        Level::None}));
}

TEST(LogFilterDeathTest, TopicOutOfBounds) {
    const auto beyond = static_cast<Topic>(60);
    // EXPECT_EXIT runs the call in a child process, so the abort does not end the test run. The
    // text is a regular expression, hence the escaped parentheses. Reading and setting a topic
    // each check the index themselves, and the two messages differ in how they name the array.
    EXPECT_EXIT(quarn::log::isTopicEnabled(beyond), testing::KilledBySignal(SIGABRT),
                "Failed to evaluate idx < enabledTopics.size\\(\\) Log topic out of bounds 60");
    EXPECT_EXIT(quarn::log::setTopic(beyond, true), testing::KilledBySignal(SIGABRT),
                "Failed to evaluate idx < options\\(\\).enabledTopics.size\\(\\) Log topic out of bounds 60");

    // With All on the bound is not tested.
    const quarn::test::ScopedCapture restore;
    // The All switch is looked at before the index, so even topic 60 counts as enabled. The two
    // aborting checks above therefore depend on All being off.
    quarn::log::setTopic(Topic::All, true);
    EXPECT_TRUE(quarn::log::isTopicEnabled(beyond));
}

} // namespace
} // namespace logfilter_test
