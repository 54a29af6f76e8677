// Which records pass: levels, topics, the All switch and Always.

#include "quarnLib/log/Options.h"
#include "quarnLib/test/support/CaptureSink.h"

#include <gtest/gtest.h>

#include <csignal>
#include <vector>

namespace logfilter_test {
namespace {

using quarn::log::isEnabled;
using quarn::log::Level;
using quarn::log::Selector;
using quarn::log::Topic;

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

    const auto wasOn = quarn::log::setTopics({});
    EXPECT_EQ(wasOn, (std::vector<Topic>{Topic::Env, Topic::Conn, Topic::RpcDebug}));
    EXPECT_EQ(topicsOn(), (std::vector<Topic>{Topic::Test, Topic::TestSequence}));

    EXPECT_TRUE(quarn::log::setTopics({Topic::Always, Topic::Conn, Topic::Conn}).empty());
    EXPECT_EQ(topicsOn(), (std::vector<Topic>{Topic::Test, Topic::TestSequence, Topic::Conn}));

    quarn::log::setTopics({Topic::All});
    EXPECT_EQ(topicsOn(), (std::vector<Topic>{Topic::Test, Topic::TestSequence, Topic::All}));
}

TEST(LogFilter, SettersReturnThePreviousState) {
    const quarn::test::ScopedCapture restore;
    quarn::log::setLevel(Level::Info);
    EXPECT_EQ(quarn::log::setLevel(Level::Error), Level::Info);
    EXPECT_EQ(quarn::log::options().level.load(), Level::Error);

    quarn::log::setTopic(Topic::Conn, false);
    EXPECT_FALSE(quarn::log::setTopic(Topic::Conn, true));
    EXPECT_TRUE(quarn::log::setTopic(Topic::Conn, false));
    EXPECT_TRUE(quarn::log::setTopic(Topic::Always, false)) << "Always has no flag";
    EXPECT_TRUE(isEnabled(Topic::Always));
}

TEST(LogFilterDeathTest, TopicOutOfBounds) {
    const auto beyond = static_cast<Topic>(60);
    EXPECT_EXIT(quarn::log::isTopicEnabled(beyond), testing::KilledBySignal(SIGABRT),
                "Failed to evaluate idx < enabledTopics.size\\(\\) Log topic out of bounds 60");
    EXPECT_EXIT(quarn::log::setTopic(beyond, true), testing::KilledBySignal(SIGABRT),
                "Failed to evaluate idx < options\\(\\).enabledTopics.size\\(\\) Log topic out of bounds 60");

    // With All on the bound is not tested.
    const quarn::test::ScopedCapture restore;
    quarn::log::setTopic(Topic::All, true);
    EXPECT_TRUE(quarn::log::isTopicEnabled(beyond));
}

} // namespace
} // namespace logfilter_test
