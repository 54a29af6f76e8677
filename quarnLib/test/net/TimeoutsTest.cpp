// net::Timeouts from and to the "net.timeouts" configuration section.
#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/net/Timeouts.h"
#include "quarnLib/test/support/ErrorMatchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace std::chrono_literals;
using quarn::Error;
using quarn::fromConf;
using quarn::net::Timeouts;
using quarn::test::HasError;
using quarn::test::IsOk;

namespace {

// Clears the process-wide document before and after each test, so no timeouts leak from one test
// into the next.
class TimeoutsConf : public ::testing::Test {
protected:
    // Declared ahead of app_, which takes it in its constructor: members are initialised in
    // declaration order.
    const char* argv_[1] = {"probe"};
    quarn::Quarn::LibApp app_{"Ferrow", 1, argv_};
    void SetUp() override { quarn::conf::globalDoc().loadJson(nullptr); }
    void TearDown() override { quarn::conf::globalDoc().loadJson(nullptr); }
};

TEST_F(TimeoutsConf, ReadsEachKeyOverItsDefault) {
    const struct {
        nlohmann::json doc;
        // In the order connect, read, write: a lone "read" of 5s gives {120s, 5s, 60s}.
        Timeouts expected;
    } cases[] = {
        {nullptr, {120s, 60s, 60s}},
        {{{"net", {{"timeouts", {{"read", "5s"}}}}}}, {120s, 5s, 60s}},
        {{{"net", {{"timeouts", {{"connect", "3s"}, {"write", "250ms"}}}}}}, {3s, 60s, 250ms}},
        {{{"net", {{"timeouts", {{"read", "0s"}}}}}}, {120s, 0s, 60s}},
    };
    for (const auto& c : cases) {
        // A load has to replace the previous document, not merge into it: the third case expects
        // read back at 60s after the second set it to 5s.
        quarn::conf::globalDoc().loadJson(c.doc);
        const auto timeouts = fromConf<Timeouts>();
        ASSERT_THAT(timeouts, IsOk()) << c.doc;
        EXPECT_EQ(*timeouts, c.expected) << c.doc;
    }
}

TEST_F(TimeoutsConf, AnUnreadableValueIsTheError) {
    quarn::conf::globalDoc().loadJson({{"net", {{"timeouts", {{"read", "5 fortnights"}}}}}});
    EXPECT_FALSE(fromConf<Timeouts>().hasValue());
}

TEST_F(TimeoutsConf, WrittenTimeoutsReadBack) {
    // Each value differs from its default, so a field lost in writing shows up, and 1500ms would
    // not survive rounding to whole seconds.
    const Timeouts written{7s, 1500ms, 2min};
    ASSERT_THAT(quarn::toConf(written), IsOk());
    const auto read = fromConf<Timeouts>();
    ASSERT_THAT(read, IsOk());
    EXPECT_EQ(*read, written);
}

} // namespace
