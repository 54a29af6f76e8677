// Dispatch of records to the registered sinks.

#include "quarnLib/error/Error.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/log/write.h"
#include "quarnLib/test/support/CaptureSink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace logwrite_test {

/// A sink that fails on every record.
class ThrowingSink : public quarn::log::Sink {
public:
    // The flag picks which exception type write() throws, so one class covers the library's own
    // error type and a standard exception.
    explicit ThrowingSink(bool throwError) : throwError_(throwError) {}
    // Never returns normally. An exception leaves on each call, so a dispatcher that did not catch
    // it would stop before reaching other sinks.
    void write(std::optional<quarn::log::Level>, quarn::string::StrView, std::optional<quarn::log::Topic>,
               const quarn::log::Fields&, const std::source_location&, const quarn::log::TimeStamp&) override {
        if (throwError_) throw quarn::Error(quarn::error::Code::IO, "sink disk full");
        throw std::runtime_error("sink broke");
    }

private:
    bool throwError_;
};

/// Registers a sink for the scope.
class Registered {
public:
    // The pointer is kept as well as registered, because the destructor needs the same pointer to
    // find the entry again.
    explicit Registered(std::shared_ptr<quarn::log::Sink> sink) : sink_(std::move(sink)) {
        quarn::log::registerSink(sink_);
    }
    ~Registered() { quarn::log::unregisterSink(sink_); }
    // A copy would unregister the same sink when it went away, while the first guard still counted
    // on it being registered.
    Registered(const Registered&) = delete;
    Registered& operator=(const Registered&) = delete;

private:
    std::shared_ptr<quarn::log::Sink> sink_;
};

namespace {

using quarn::log::Level;
using quarn::log::Topic;

// Moves on by one character after each hit, so overlapping hits count too: "aa" is found twice in
// "aaa". The texts searched for below cannot overlap themselves, so there each report counts once.
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

TEST(LogWrite, EverySinkOnceAndNoFilterOfItsOwn) {
    quarn::test::ScopedCapture capture;
    quarn::log::setLevel(Level::Error);
    // The capture owns its sink, so this pointer gets a deleter that does nothing. With the
    // default one, the sink would be deleted although it was never allocated for this pointer.
    const auto sink = std::shared_ptr<quarn::log::Sink>(&capture.sink(), [](auto*) {});
    quarn::log::registerSink(sink); // the same object a second time
    quarn::log::unregisterSink(std::make_shared<quarn::test::CaptureSink>()); // not registered: no effect

    const auto loc = std::source_location::current();
    // The level was set to Error above, yet this Debug record must arrive: write() itself does not
    // filter, so checking the level is left to its callers.
    quarn::log::write(Level::Debug, "below the threshold", {{"k", 1}}, loc);
    quarn::log::write(std::pair(Level::Info, Topic::Conn), "pair", {});
    quarn::log::write(Topic::Conn, "topic", {});

    const auto records = capture.records();
    // Three writes give three records. Had the second registration counted, each write would have
    // been delivered twice and there would be six.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].level, Level::Debug);
    EXPECT_EQ(records[0].topic, std::nullopt);
    EXPECT_EQ(records[0].message, "below the threshold");
    EXPECT_EQ(records[0].fields.at("k"), 1);
    EXPECT_EQ(records[0].location.line(), loc.line());
    EXPECT_EQ(records[1].level, Level::Info);
    EXPECT_EQ(records[1].topic, Topic::Conn);
    // A record written with just a topic carries an empty level rather than some default one.
    EXPECT_EQ(records[2].level, std::nullopt);
    EXPECT_EQ(records[2].topic, Topic::Conn);
}

TEST(LogWrite, StampsAreWholeSecondsOfTheWriteTime) {
    using namespace std::chrono;
    const quarn::test::ScopedCapture capture;
    const auto before = system_clock::now();
    quarn::log::write(Level::Info, "one", {});
    quarn::log::write(Level::Info, "two", {});
    const auto after = system_clock::now();

    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) {
        EXPECT_EQ(r.time.time_since_epoch() % seconds(1), nanoseconds(0));
        // The lower bound is rounded down as well. A write at 10.7 s is stamped 10 s, which is
        // earlier than a start taken at 10.6 s but not earlier than its whole second.
        EXPECT_GE(r.time, floor<seconds>(before));
        EXPECT_LE(r.time, after);
    }
    // The two stamps must be equal only if the whole test ran within one second. When a second
    // boundary falls between the writes they may differ, so nothing is compared then.
    if (floor<seconds>(before) == floor<seconds>(after)) {
        EXPECT_EQ(records[0].time, records[1].time);
    }
}

TEST(LogWrite, ThrowingSinkIsReportedAndOthersKeepReceiving) {
    for (bool throwError : {false, true}) {
        SCOPED_TRACE(throwError ? "quarn::Error" : "std::runtime_error");
        const quarn::test::ScopedCapture capture;
        const Registered failing(std::make_shared<ThrowingSink>(throwError));

        testing::internal::CaptureStderr();
        quarn::log::write(Level::Info, "first", {});
        quarn::log::write(Level::Info, "second", {});
        const std::string reports = testing::internal::GetCapturedStderr();

        // The healthy sink receives both records although the other one throws on each, whichever
        // of the two is called first.
        EXPECT_EQ(capture.records().size(), 2u);
        // Each report has to begin a line. The first has no line break before it, so starts_with
        // adds it as 1, and the second is found after its "\n": 1 + 1 = 2.
        EXPECT_EQ(count(reports, "\nFailed to write to log sink") + reports.starts_with("Failed to write to log sink"),
                  2u)
            << reports;
        EXPECT_TRUE(reports.starts_with(throwError ? "Failed to write to log sinkquarn::err:IO sink disk full "
                                                   : "Failed to write to log sinkquarn::err:StdRuntime sink broke "))
            << reports;
    }
}

TEST(LogWrite, ThrowingSinkWithErrorLoggingDoesNotRecurse) {
    // Turning the sink's exception into an error logs that error on topic Error, which
    // comes back to the same sinks: the failing one must not be asked again.
    const quarn::test::ScopedCapture capture;
    // Has to be on before the write, or the error made from the exception would not be logged and
    // nothing could come back to the sinks.
    quarn::log::setTopic(Topic::Error, true);
    const Registered failing(std::make_shared<ThrowingSink>(false));

    testing::internal::CaptureStderr();
    quarn::log::write(Level::Info, "record", {});
    const std::string reports = testing::internal::GetCapturedStderr();

    // A second report would mean the failing sink had been called again for the error's own
    // record.
    EXPECT_EQ(count(reports, "Failed to write to log sink"), 1u) << reports;
    // The healthy sink gets the record and the error's record, in an order that depends
    // on where the two sinks live.
    auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    // Puts the plain record first, so that the checks below hold for either order of delivery.
    if (records[0].topic == Topic::Error) std::swap(records[0], records[1]);
    EXPECT_EQ(records[0].message, "record");
    EXPECT_EQ(records[1].topic, Topic::Error);
    EXPECT_TRUE(records[1].message.starts_with("quarn::err:StdRuntime sink broke ")) << records[1].message;
}

TEST(LogWrite, BuildingRegistration) {
    // This form builds the sink itself and hands back a shared pointer in a result that can also
    // hold an error. No guard is used here, so the test unregisters the sink by hand.
    const auto built = quarn::log::registerSink<quarn::test::CaptureSink>();
    ASSERT_TRUE(built.hasValue());
    const auto sink = built.value();
    EXPECT_EQ(quarn::log::sinks().count(sink), 1u);
    quarn::log::write(Level::Info, "to the built sink", {});
    EXPECT_EQ(sink->records().size(), 1u);
    quarn::log::unregisterSink(sink);
    EXPECT_EQ(quarn::log::sinks().count(sink), 0u);
}

} // namespace
} // namespace logwrite_test
