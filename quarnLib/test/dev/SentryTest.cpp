// The crash and event reporting layer.

#include "quarnLib/dev/sentry.h"
#include "quarnLib/error/Error.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace sentry = quarn::dev::sentry;
using quarn::log::Level;
using quarn::log::Topic;

// The pid goes in as a number; the event test expects it back as the text "42".
void crumb(Level level, const char* message) {
    sentry::addBreadcrumb(level, message, Topic::Process, {{"pid", 42}}, std::source_location::current());
}

/// Records the events the layer sends and restores the transport afterwards.
class Sentry : public testing::Test {
protected:
    // Events are collected in events_ instead of being sent. The function captures `this`, so it
    // must not outlive the fixture.
    void SetUp() override {
        sentry::internal::setTransport([this](const nlohmann::json& e) { events_.push_back(e); });
    }
    // Runs after the locals of the test body are gone, so the recording transport is still in
    // place while a test's layer scope ends.
    void TearDown() override { sentry::internal::setTransport({}); }

    // Starts the layer with a bound on the breadcrumb queue. The caller has to keep the returned
    // scope in a local for as long as it needs the layer.
    quarn::Scope<sentry::ScopeAction> start(std::size_t maxBreadcrumbs = 100) {
        auto started = sentry::init({"https://key@reports.invalid/1", "1.0", "test", std::nullopt},
                                    [maxBreadcrumbs](sentry::Options* o) { o->maxBreadcrumbs = maxBreadcrumbs; });
        EXPECT_TRUE(started.hasValue());
        return std::move(started).value();
    }

    std::vector<nlohmann::json> events_;
};

// start() is not called here. The thread still gets its scope record, but the calls leave it empty
// and no event goes out.
TEST_F(Sentry, InactiveLayerDoesNothing) {
    const auto scope = sentry::useScope();
    crumb(Level::Error, "ignored");
    sentry::setTag("site", "north");
    sentry::setUser("10.0.0.1", "u1");
    sentry::captureError(quarn::makeError(quarn::error::Code::Timeout, "late"));
    const auto* record = sentry::internal::threadScope();
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(record->breadcrumbs.empty());
    EXPECT_TRUE(record->tags.empty());
    EXPECT_FALSE(record->user);
    EXPECT_TRUE(events_.empty());
}

TEST_F(Sentry, EventTakesUserAndBreadcrumbsAndKeepsTags) {
    const auto layer = start();
    {
        const auto scope = sentry::useScope();
        crumb(Level::Warn, "disk almost full");
        sentry::setTag("site", "north");
        sentry::setUser("10.0.0.1", std::nullopt);
        sentry::captureError(quarn::makeError(quarn::error::Code::Timeout, "late"));

        ASSERT_EQ(events_.size(), 1u);
        const auto& e = events_[0];
        EXPECT_EQ(e["exception"]["type"], "quarn::err:Timeout");
        EXPECT_EQ(e["exception"]["value"], "late");
        // The user was set without an id, and the event then has no member for it rather than an
        // empty one.
        EXPECT_EQ(e["user"], (nlohmann::json{{"ip_address", "10.0.0.1"}}));
        EXPECT_EQ(e["tags"], (nlohmann::json{{"site", "north"}}));
        ASSERT_EQ(e["breadcrumbs"].size(), 1u);
        const auto& b = e["breadcrumbs"][0];
        EXPECT_EQ(b["type"], "default");
        // Level::Warn is written as "warning" in the event.
        EXPECT_EQ(b["level"], "warning");
        EXPECT_EQ(b["category"], "Process");
        EXPECT_EQ(b["data"]["pid"], "42");
        EXPECT_TRUE(b["data"].contains("function_name"));
        EXPECT_TRUE(e["contexts"]["location"].contains("line"));

        const auto* record = sentry::internal::threadScope();
        // Sending uses up the breadcrumbs and the user, so the next event of this thread does not
        // repeat them. Tags stay until the scope ends.
        EXPECT_TRUE(record->breadcrumbs.empty());
        EXPECT_FALSE(record->user);
        EXPECT_EQ(record->tags.size(), 1u);
    }
    // The record lives only as long as the scope object in the block above.
    EXPECT_EQ(sentry::internal::threadScope(), nullptr);

    // A thread without a context sends the event alone.
    sentry::captureError(quarn::makeError(quarn::error::Code::Timeout, "late again"));
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_FALSE(events_[1].contains("user") || events_[1].contains("breadcrumbs") || events_[1].contains("tags"));
}

TEST_F(Sentry, QueueDropsTheOldestBreadcrumbAndHookTakesWarningsOnly) {
    const auto layer = start(3);
    const auto scope = sentry::useScope();
    // With a bound of 3, the fourth breadcrumb pushes out "a" and leaves b, c, d.
    for (const char* m : {"a", "b", "c", "d"}) crumb(Level::Error, m);
    // Neither this record nor the next, which has a topic but no level, may enter the queue;
    // otherwise "b" would no longer be at the front.
    sentry::logHook(Level::Info, "info is not kept", std::nullopt, {}, std::source_location::current());
    sentry::logHook(std::nullopt, "topic only is not kept", Topic::Process, {}, std::source_location::current());
    const auto& queue = sentry::internal::threadScope()->breadcrumbs;
    ASSERT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue.front()["message"], "b");
    sentry::logHook(Level::Fatal, "kept", std::nullopt, {}, std::source_location::current());
    EXPECT_EQ(queue.back()["message"], "kept");
    // Without a topic the member is left out, not set to an empty text.
    EXPECT_FALSE(queue.back().contains("category"));
}

TEST_F(Sentry, InitFailuresLeaveTheLayerInactive) {
    // An exception from the options callback does not leave init; its text becomes the message of
    // the failed result.
    auto failed = sentry::init({}, [](sentry::Options*) { throw std::runtime_error("bad option"); });
    ASSERT_FALSE(failed.hasValue());
    EXPECT_EQ(failed.error().message(), "bad option");

    // Succeeds only if the failed attempt above left nothing active. While this scope is held, a
    // second init must be refused.
    const auto layer = start();
    auto second = sentry::init({}, {});
    ASSERT_FALSE(second.hasValue());
    EXPECT_EQ(second.error().message(), "Failed to initialize sentry");
}

TEST_F(Sentry, DatabaseFolderDefaultsBesideTheExecutable) {
    quarn::file::Path seen;
    (void)sentry::init({}, [&](sentry::Options* o) {
        // The default path is already filled in when the callback runs. Throwing afterwards ends
        // init before the layer starts, so the test needs no cleanup.
        seen = o->databasePath;
        throw std::runtime_error("stop here");
    });
    EXPECT_EQ(seen.filename(), quarn::file::Path(".sentry_native"));
}

} // namespace
