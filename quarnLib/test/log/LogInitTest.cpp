// Start and end of logging: the configuration reaches the options, the console
// sink is registered, and the end leaves no sink.
#include "quarnLib/Quarn/Config.h"
#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/log/init.h"
#include "quarnLib/log/sink/Console.h"
#include "quarnLib/test/support/CaptureSink.h"

#include <gtest/gtest.h>

namespace {

using quarn::log::Topic;

TEST(LogInit, AppliesTheConfigurationAndRegistersTheConsole) {
    quarn::test::ScopedCapture restore; // puts the options back afterwards
    const char* argv[] = {"probe", "--log.topics={Conn, conn, Always}", "--log.memory=yes",
                          "--log.console_format=structured", "--log.level=warn"};
    quarn::Quarn::LibApp app("Ferrow", 5, argv);
    quarn::log::setTopic(Topic::DICOM, true); // not switched off by the start

    quarn::log::init();
    auto& o = quarn::log::options();
    EXPECT_EQ(o.level.load(), quarn::log::Level::Warn);
    EXPECT_TRUE(o.enabledTopics[static_cast<std::size_t>(Topic::Conn)].load());
    EXPECT_TRUE(o.enabledTopics[static_cast<std::size_t>(Topic::DICOM)].load());
    EXPECT_FALSE(o.enabledTopics[static_cast<std::size_t>(Topic::All)].load());
    EXPECT_EQ(o.consoleFormat.load(), quarn::log::ConsoleFormat::Structured);
    EXPECT_TRUE(o.memory.load());
    EXPECT_TRUE(o.timestamp.load());
    EXPECT_FALSE(o.threadName.load());
    EXPECT_TRUE(quarn::log::sinks().contains(quarn::log::sink::defaultConsole()));

    quarn::log::deinit();
    EXPECT_TRUE(quarn::log::sinks().empty());
    o.consoleFormat = quarn::log::ConsoleFormat::Human;
    o.memory = false;
}

} // namespace
