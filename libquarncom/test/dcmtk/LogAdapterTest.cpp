// Toolkit log events in the system's log: the level mapping, the record's text,
// the network filter and its rate limit, and the events a load repeats (one per
// element out of order), written once with their count, on many threads at once.

#include "libquarncom/dcmtk/DefaultDcmtkLogAdapter.h"
#include "libquarncom/dcmtk/init.h"
#include "libquarncom/dcmtk/load.h"
#include "libquarncom/dcmtk/loadLog.h"
#include "libquarncom/dicom/DcmtkLogAdapter.h"
#include "libquarncom/dicom/RecordWindow.h"
#include "libquarncom/test/support/tools.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/test/support/TempFolder.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmnet/dul.h>
#include <dcmtk/oflog/oflog.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

namespace {

using quarn::log::Level;
using quarn::log::Topic;
using ::testing::HasSubstr;

/// The default adapter that counts what its filter is asked.
class CountingAdapter : public quarncom::internal::DefaultDcmtkLogAdapter {
public:
    explicit CountingAdapter(int& asked) : asked_(asked) {}
    // Lets each event through, so that a test can tell an event the filter was never asked about
    // from one it dropped.
    bool filter(quarn::string::StrView, quarn::string::StrView) override {
        ++asked_;
        return true;
    }

private:
    int& asked_;
};

/// The toolkit set up with a given adapter, the log captured, and the topic
/// Dcmtk off and the level Warn unless a test changes them.
class ToolkitLogTest : public ::testing::Test {
protected:
    // Puts level and topic to known values before the toolkit comes up, so a second start() in one
    // test does not inherit what the test changed after the first. A null adapter becomes an empty
    // SharedAppenderPtr, which leaves the choice of adapter to init(). A given one passes to the
    // reference-counted pointer, so the tests call new and never delete.
    void start(quarncom::internal::DefaultDcmtkLogAdapter* adapter = nullptr) {
        quarn::log::options().level = Level::Warn;
        quarn::log::setTopic(Topic::Dcmtk, false);
        quarncom::init(adapter != nullptr ? dcmtk::log4cplus::SharedAppenderPtr(adapter)
                                          : dcmtk::log4cplus::SharedAppenderPtr());
        // Tells TearDown that a deinit() is due. A test that calls deinit() itself must set this
        // back to false, or the toolkit is shut down twice.
        started_ = true;
    }
    void TearDown() override {
        if (started_) quarncom::deinit();
    }
    // Copies the records captured so far that have the topic Dcmtk, in the order they were logged.
    // Each call builds a new vector, so a result does not grow with later events.
    std::vector<quarn::test::Record> dcmtkRecords() const {
        std::vector<quarn::test::Record> out;
        for (auto& r : capture.records())
            if (r.topic == Topic::Dcmtk) out.push_back(r);
        return out;
    }
    // As a member of the fixture it exists before start() and lasts beyond TearDown(), so records
    // written while the toolkit shuts down still go to the capture.
    quarn::test::ScopedCapture capture;
    bool started_ = false;
};

// One event per toolkit level, compared in order. Fatal to Info keep a level of their own; Debug
// and Trace arrive with no level, as records of the topic alone.
TEST_F(ToolkitLogTest, LevelsMapToRecordsOnTopicDcmtk) {
    start();
    // Both settings must come after start(), which sets the level back to Warn and turns the topic
    // off.
    quarn::log::options().level = Level::Debug;
    quarn::log::setTopic(Topic::Dcmtk, true);
    OFLogger logger = OFLog::getLogger("dcmtk.test");
    OFLOG_FATAL(logger, "f");
    OFLOG_ERROR(logger, "e");
    OFLOG_WARN(logger, "w");
    OFLOG_INFO(logger, "i");
    OFLOG_DEBUG(logger, "d");
    OFLOG_TRACE(logger, "t");
    const auto records = dcmtkRecords();
    // Stops the test on a wrong count, since the loop below indexes `expected` by the position of
    // the record.
    ASSERT_EQ(records.size(), 6u);
    const std::vector<std::pair<std::optional<Level>, std::string>> expected = {
        {Level::Fatal, "(dcmtk.test) f"}, {Level::Error, "(dcmtk.test) e"}, {Level::Warn, "(dcmtk.test) w"},
        {Level::Info, "(dcmtk.test) i"},  {std::nullopt, "(dcmtk.test) d"}, {std::nullopt, "(dcmtk.test) t"}};
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].level, expected[i].first) << i;
        EXPECT_EQ(records[i].message, expected[i].second);
        EXPECT_TRUE(records[i].fields.empty());
    }
}

TEST_F(ToolkitLogTest, WarningOfAToolkitLoadArrivesAtWarn) {
    // A meta header without its group length: the toolkit warns and loads it.
    quarn::test::TempFolder tmp;
    const std::string path = (tmp.path() / "nogl.dcm").string();
    const auto made = quarncom::test::python(R"(
import struct, sys
def el(g, e, vr, val):
    if vr == b"OB":
        return struct.pack("<HH", g, e) + vr + b"\0\0" + struct.pack("<I", len(val)) + val
    return struct.pack("<HH", g, e) + vr + struct.pack("<H", len(val)) + val
meta = (el(2, 1, b"OB", b"\0\1") + el(2, 2, b"UI", b"1.2.840.10008.5.1.4.1.1.7\0") +
        el(2, 3, b"UI", b"1.2.3.4\0") + el(2, 0x10, b"UI", b"1.2.840.10008.1.2.1\0"))
data = el(8, 0x18, b"UI", b"1.2.3.4\0") + el(0x10, 0x10, b"PN", b"A^B ")
open(sys.argv[1], "wb").write(b"\0" * 128 + b"DICM" + meta + data)
)",
                                             {path});
    ASSERT_EQ(made.status, 0) << made.out;
    // The toolkit's own tool has to warn about this file first. Otherwise a record missing below
    // could mean that the file is harmless and not that the adapter lost the warning.
    EXPECT_THAT(quarncom::test::run("dcmdump " + path).out, HasSubstr("W: DcmMetaInfo: No Group Length"));
    // Level Warn and topic off stay as start() sets them, so the single record shows that a
    // warning needs no topic.
    start();
    auto loaded = quarncom::loadFile(quarn::file::Path(path));
    ASSERT_TRUE(loaded.hasValue());
    const auto records = dcmtkRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Warn);
    EXPECT_EQ(records[0].message, "(dcmtk.dcmdata) DcmMetaInfo: No Group Length available in Meta Information Header");
    EXPECT_TRUE(records[0].fields.empty());
}

TEST_F(ToolkitLogTest, DebugEventNeedsTheTopicAndIsNotFilteredWithoutIt) {
    int asked = 0;
    start(new CountingAdapter(asked));
    OFLogger logger = OFLog::getLogger("dcmtk.dcmnet");
    OFLOG_DEBUG(logger, "quiet");
    EXPECT_TRUE(dcmtkRecords().empty());
    // Zero shows that the topic is checked before the filter is asked. With a filter that keeps
    // state, an event nobody would see must not count as one that passed.
    EXPECT_EQ(asked, 0);
    quarn::log::setTopic(Topic::Dcmtk, true);
    OFLOG_DEBUG(logger, "heard");
    // Still one in total: the quiet event above was never put to the filter, and the heard one was
    // put to it once.
    EXPECT_EQ(asked, 1);
    ASSERT_EQ(dcmtkRecords().size(), 1u);
    EXPECT_EQ(dcmtkRecords()[0].message, "(dcmtk.dcmnet) heard");
}

TEST_F(ToolkitLogTest, CloseIsLoggedAtTearDownWhenTheTopicIsOn) {
    start();
    quarn::log::setTopic(Topic::Dcmtk, true);
    // The test shuts the toolkit down itself to look at the record this writes, then clears
    // started_ so that TearDown does not do it again.
    quarncom::deinit();
    started_ = false;
    const auto records = dcmtkRecords();
    ASSERT_EQ(records.size(), 1u);
    // The text has no logger name in parentheses, unlike the records of toolkit events, and there
    // is no level, so it belongs to the topic alone.
    EXPECT_EQ(records[0].message, "close() requested on DCMTK log adapter");
    EXPECT_EQ(records[0].level, std::nullopt);
}

// Five events go in and two come out. The same words from dcmtk.dcmdata pass, so the logger is
// part of the match, and a message with one word added passes, so the whole text is compared and
// not its beginning. The level stays at Warn: the topic alone brings these info events into the
// log.
TEST_F(ToolkitLogTest, NetworkFilterDropsThreeMessagesOfDcmnetOnly) {
    start(new edge::dicom::DcmtkLogAdapter());
    quarn::log::setTopic(Topic::Dcmtk, true);
    OFLogger net = OFLog::getLogger("dcmtk.dcmnet");
    OFLogger other = OFLog::getLogger("dcmtk.dcmdata");
    OFLOG_INFO(net, "Requesting Association");
    OFLOG_INFO(net, "No Acceptable Presentation Contexts");
    OFLOG_INFO(net, "Aborting Association");
    OFLOG_INFO(other, "Requesting Association");
    OFLOG_INFO(net, "Requesting Association now");
    const auto records = dcmtkRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "(dcmtk.dcmdata) Requesting Association");
    EXPECT_EQ(records[1].message, "(dcmtk.dcmnet) Requesting Association now");
}

/// The filter under a clock the test moves.
class RateLimitTest : public ::testing::Test {
protected:
    // Sets the clock to `at` after a base of one hour, then asks the filter. The base keeps the
    // first call more than 600 s away from the clock's epoch, so a stamp still at the epoch could
    // not make it look recent.
    bool pass(const char* message, std::chrono::nanoseconds at) {
        now = std::chrono::steady_clock::time_point(std::chrono::hours(1) + at);
        return adapter.filter("dcmtk.dcmnet", message);
    }
    std::chrono::steady_clock::time_point now;
    // The adapter reads `now` through the captured `this` whenever it asks for the time, so moving
    // the member is enough to move its clock.
    edge::dicom::DcmtkLogAdapter adapter{[this] { return now; }};
};

TEST_F(RateLimitTest, TimeoutMessageAtMostOnceIn600Seconds) {
    using namespace std::chrono_literals;
    constexpr auto timeout = "Timeout while waiting for incoming network data";
    EXPECT_TRUE(pass(timeout, 0s));
    // A refusal leaves the stamp where it was. The next call at 601 s passes because it is 601 s
    // after the first message, although it is only 2 s after this one.
    EXPECT_FALSE(pass(timeout, 599s));
    EXPECT_TRUE(pass(timeout, 601s));           // the window starts again here
    EXPECT_FALSE(pass(timeout, 601s + 599s));
    EXPECT_FALSE(pass(timeout, 601s + 600s));   // 600 s exactly is still recent
    EXPECT_TRUE(pass(timeout, 601s + 600s + 1ns));
    // Another logger is never limited.
    EXPECT_TRUE(adapter.filter("dcmtk.dcmdata", timeout));
}

// Messages that begin with the receive timeout text share one stamp whatever number follows, and
// the waiting message has another. So the one at 20 s passes in spite of the stamp set at 0 s.
TEST_F(RateLimitTest, ReceiveTimeoutMessagesShareOneStampOfTheirOwn) {
    using namespace std::chrono_literals;
    EXPECT_TRUE(pass("setting association receive timeout to 30 seconds", 0s));
    EXPECT_FALSE(pass("setting association receive timeout to 60 seconds", 10s));
    EXPECT_TRUE(pass("Timeout while waiting for incoming network data", 20s));
    // The prefix alone, without a number, already counts as one of them; the next message is one
    // letter shorter and is not limited.
    EXPECT_FALSE(pass("setting association receive timeout to", 30s));
    EXPECT_TRUE(pass("setting association receive timeout t", 40s)); // not the prefix
    // Measured from the message at 0 s: neither the refusals at 10 s and 30 s nor the unlimited
    // message at 40 s moved the stamp.
    EXPECT_TRUE(pass("setting association receive timeout to 30 seconds", 601s));
}

// pass() gives nothing for a record held back, and otherwise the number held back since the last
// one that passed. close() hands over the number still pending and ends the window, so the record
// after it passes with a count of zero.
TEST(RecordWindowTest, CloseCountsThoseHeldBackAndTheNextRecordPasses) {
    using namespace std::chrono_literals;
    edge::dicom::RecordWindow window;
    const auto at = [](std::chrono::nanoseconds d) { return std::chrono::steady_clock::time_point(1h + d); };
    using Passed = std::optional<std::uint64_t>;
    EXPECT_EQ(window.close(), 0u); // never opened
    EXPECT_EQ(window.pass(at(0s)), Passed(0));
    EXPECT_EQ(window.pass(at(1s)), std::nullopt);
    EXPECT_EQ(window.pass(at(2s)), std::nullopt);
    EXPECT_EQ(window.close(), 2u);
    EXPECT_EQ(window.pass(at(3s)), Passed(0)); // a new window, well within 600 s of the last
    EXPECT_EQ(window.close(), 0u);
}

// Here no close() comes between, so the pending number is handed over by the next record that
// passes.
TEST(RecordWindowTest, TheNextRecordThatPassesCountsThoseHeldBack) {
    using namespace std::chrono_literals;
    edge::dicom::RecordWindow window;
    const auto at = [](std::chrono::nanoseconds d) { return std::chrono::steady_clock::time_point(1h + d); };
    using Passed = std::optional<std::uint64_t>;
    EXPECT_EQ(window.pass(at(0s)), Passed(0));
    EXPECT_EQ(window.pass(at(1s)), std::nullopt);
    EXPECT_EQ(window.pass(at(600s)), std::nullopt); // 600 s exactly is still recent
    // Two were held back, at 1 s and at 600 s. Passing starts the next window here, not at 0 s, so
    // 900 s is again too soon.
    EXPECT_EQ(window.pass(at(600s + 1ns)), Passed(2));
    EXPECT_EQ(window.pass(at(900s)), std::nullopt);
    // About 700 s after the last pass, with the record of 900 s held back. At 2000 s another 700 s
    // have gone by with none held back, hence zero.
    EXPECT_EQ(window.pass(at(1300s)), Passed(1));
    EXPECT_EQ(window.pass(at(2000s)), Passed(0));
}

} // namespace

namespace {

// Uses the service's own start and stop in place of the fixture, so it shows what they install: of
// the two info events the filter drops the first, and the shutdown adds its record last.
TEST(ServiceToolkitTest, StartInstallsTheNetworkFilterAndTheAddressOnlyPeerNames) {
    quarn::test::ScopedCapture capture;
    quarn::log::setTopic(Topic::Dcmtk, true);
    edge::dicom::initToolkit();
    EXPECT_TRUE(dcmDisableGethostbyaddr.get());
    OFLogger net = OFLog::getLogger("dcmtk.dcmnet");
    OFLOG_INFO(net, "Requesting Association");
    OFLOG_INFO(net, "Association Acknowledged");
    edge::dicom::deinitToolkit();
    // The flag is a global of the toolkit, so the stop has to put it back or it would carry over
    // to whatever runs later in the process.
    EXPECT_FALSE(dcmDisableGethostbyaddr.get());
    std::vector<std::string> messages;
    for (const auto& r : capture.records())
        if (r.topic == Topic::Dcmtk) messages.push_back(r.message);
    EXPECT_THAT(messages, ::testing::ElementsAre("(dcmtk.dcmnet) Association Acknowledged",
                                                 "close() requested on DCMTK log adapter"));
}

} // namespace

namespace {

/// The toolkit's warning of each element below the one before it.
constexpr std::string_view outOfOrder = "(dcmtk.dcmdata) DcmItem: Dataset not in ascending tag order, at element ";

/// Writes at `path` a file whose data set holds, after a private creator,
/// private elements in descending tag order from (0011,1000) + `elements`
/// down, so that the toolkit warns of each of `elements` as it loads them; with
/// `noGroupLength` the meta header lacks its group length (one warning of
/// another kind).
void writeDisorderedFile(const std::string& path, int elements, bool noGroupLength) {
    // The script writes n + 1 private elements. The first, at 0x1000 + n, still follows the
    // private creator in ascending order; each of the other n lies below its predecessor. For n =
    // 300 they run from (0011,112c) down to (0011,1000), and the first out of order is
    // (0011,112b).
    const auto made = quarncom::test::python(R"(
import struct, sys
def el(g, e, vr, val):
    if vr == b"OB":
        return struct.pack("<HH", g, e) + vr + b"\0\0" + struct.pack("<I", len(val)) + val
    return struct.pack("<HH", g, e) + vr + struct.pack("<H", len(val)) + val
path, n, noGroupLength = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
meta = (el(2, 1, b"OB", b"\0\1") + el(2, 2, b"UI", b"1.2.840.10008.5.1.4.1.1.7\0") +
        el(2, 3, b"UI", b"1.2.3.4\0") + el(2, 0x10, b"UI", b"1.2.840.10008.1.2.1\0"))
if not noGroupLength:
    meta = el(2, 0, b"UL", struct.pack("<I", len(meta))) + meta
data = el(8, 0x18, b"UI", b"1.2.3.4\0") + el(0x10, 0x10, b"PN", b"A^B ") + el(0x11, 0x10, b"LO", b"ACME")
for i in range(n + 1):
    data += el(0x11, 0x1000 + n - i, b"LO", b"ab")
open(path, "wb").write(b"\0" * 128 + b"DICM" + meta + data)
)",
                                             {path, std::to_string(elements), noGroupLength ? "1" : "0"});
    ASSERT_EQ(made.status, 0) << made.out;
}

/// The service's adapter over loads of files out of order.
class LoadRepeatsTest : public ToolkitLogTest {
protected:
    static constexpr int elements = 300;

    // Only writes the file; the toolkit is not started, so each test picks its adapter with
    // start().
    void SetUp() override {
        ASSERT_TRUE(tmp_.ok());
        writeDisorderedFile(path_, elements, false);
    }

    /// The toolkit's warning of the first element out of order, (0011,112b).
    static std::string firstOutOfOrder() {
        char tag[16];
        // The element at 0x1000 + elements is the highest and in order, so the first warning names
        // the one below: 300 is 0x12c, which gives 0x112c - 1 = 0x112b.
        std::snprintf(tag, sizeof tag, "(0011,%04x)", 0x1000 + elements - 1);
        return std::string(outOfOrder) + tag;
    }

    /// The messages of the Dcmtk records from `from` on.
    std::vector<std::string> messagesFrom(std::size_t from = 0) const {
        std::vector<std::string> out;
        // One copy serves for both the bound and the reads, so records arriving meanwhile cannot
        // change the loop.
        const auto records = dcmtkRecords();
        for (std::size_t i = from; i < records.size(); ++i) out.push_back(records[i].message);
        return out;
    }

    /// The messages the default adapter writes for one load of `path`, which
    /// has it installed for the load alone.
    std::vector<std::string> everyWarningOfALoad(const std::string& path) {
        start();
        // Leaves out what was captured before the load, so that only its own warnings are counted.
        const std::size_t before = dcmtkRecords().size();
        EXPECT_TRUE(quarncom::loadFile(quarn::file::Path(path)).hasValue());
        auto all = messagesFrom(before);
        // Runs after the messages are copied and clears started_, so the caller can start the
        // toolkit again with another adapter.
        quarncom::deinit();
        started_ = false;
        return all;
    }

    /// The record of `count` events like `message` (the record's text after
    /// the logger) held back in one load.
    static std::string heldBack(std::size_t count, std::string_view message) {
        return "(dcmtk.dcmdata) " + std::to_string(count) + " more like \"" + std::string(message) +
               "\" in this load, not written";
    }

    quarn::test::TempFolder tmp_;
    // Built from tmp_, which must stay declared above it because members are initialized in the
    // order of declaration.
    std::string path_ = (tmp_.path() / "disordered.dcm").string();
};

TEST_F(LoadRepeatsTest, ElementsOutOfOrderInOneLoadWriteTheFirstAndTheirCount) {
    // Without the service's adapter every element out of order is a record.
    const auto every = everyWarningOfALoad(path_);
    // Only a lower bound, because the toolkit may warn more than once for an element. The tests
    // take the number measured here as the truth and do not rely on 300.
    ASSERT_GE(every.size(), std::size_t{elements});
    ASSERT_EQ(every.front(), firstOutOfOrder());
    // All the warnings must be of this one kind, or the size minus one would not be the count the
    // service's adapter has to report.
    for (const auto& m : every) ASSERT_THAT(m, ::testing::StartsWith(std::string(outOfOrder)));

    start(new edge::dicom::DcmtkLogAdapter());
    const std::size_t before = dcmtkRecords().size();
    ASSERT_TRUE(quarncom::loadFile(quarn::file::Path(path_)).hasValue());
    // The held-back record names the logger once, in front, and quotes the message without it, so
    // the logger is cut off the first warning.
    const std::string first = every.front().substr(std::string_view("(dcmtk.dcmdata) ").size());
    // Exactly two records, both present when loadFile() returns. If the default adapter wrote 300
    // warnings, the second one says 299.
    EXPECT_THAT(messagesFrom(before), ::testing::ElementsAre(every.front(), heldBack(every.size() - 1, first)));
    for (const auto& r : dcmtkRecords()) EXPECT_EQ(r.level, Level::Warn) << r.message;
}

TEST_F(LoadRepeatsTest, OtherKindsAndTheNextLoadStillComeThrough) {
    // Replaces the file from SetUp with one that also lacks the group length, so a load gives
    // warnings of two kinds.
    writeDisorderedFile(path_, 300, true);
    start(new edge::dicom::DcmtkLogAdapter());
    const std::string noGroupLength =
        "(dcmtk.dcmdata) DcmMetaInfo: No Group Length available in Meta Information Header";
    // The second load must report both kinds afresh, so what is held back belongs to a load and
    // not to the adapter's whole life.
    for (int load = 0; load < 2; ++load) {
        const std::size_t before = dcmtkRecords().size();
        ASSERT_TRUE(quarncom::loadFile(quarn::file::Path(path_)).hasValue());
        const auto messages = messagesFrom(before);
        EXPECT_THAT(messages, ::testing::Contains(noGroupLength)) << "load " << load;
        EXPECT_THAT(messages, ::testing::Contains(firstOutOfOrder())) << "load " << load;
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [](const std::string& m) { return m.find(" more like \"") != std::string::npos; }),
                  1)
            << "load " << load;
        // Two kinds, each with at most a first record and a count, make four.
        EXPECT_LE(messages.size(), 4u) << ::testing::PrintToString(messages);
    }
    // The UID's read is a load too.
    const std::size_t before = dcmtkRecords().size();
    // Only the upper bound is checked, since the call may stop reading before it meets the
    // elements out of order.
    ASSERT_TRUE(quarncom::getSOPInstanceUID(quarn::file::Path(path_)).hasValue());
    EXPECT_LE(dcmtkRecords().size() - before, 4u) << ::testing::PrintToString(messagesFrom(before));
}

TEST_F(LoadRepeatsTest, LoadsOnManyThreadsAtOnceCountApart) {
    // Measured by a single load under the default adapter, before the threads start, to give the
    // number each load must account for.
    const std::size_t perLoad = everyWarningOfALoad(path_).size();
    start(new edge::dicom::DcmtkLogAdapter());
    const std::size_t before = dcmtkRecords().size();
    constexpr int threads = 8;
    constexpr int loadsEach = 4;
    // Holds the threads until all eight have arrived, so that their loads overlap. Without it the
    // first could be done before the last begins, and shared counting would go unnoticed.
    std::barrier ready(threads);
    std::vector<std::thread> loaders;
    std::atomic<int> loaded{0};
    for (int t = 0; t < threads; ++t)
        loaders.emplace_back([&] {
            ready.arrive_and_wait();
            for (int i = 0; i < loadsEach; ++i) loaded += quarncom::loadFile(quarn::file::Path(path_)).hasValue();
        });
    // All loads must be over before the records are read, as a load's count is written at its end.
    for (auto& t : loaders) t.join();
    ASSERT_EQ(loaded, threads * loadsEach);
    // Each load: its first element out of order, and the count of the others.
    int firsts = 0;
    int counts = 0;
    // Records of different loads may interleave, so they are sorted by their text and counted, not
    // compared in order. Anything that is neither a first warning nor a count fails the test.
    for (const auto& m : messagesFrom(before)) {
        if (m == firstOutOfOrder()) ++firsts;
        else if (m.find(" more like \"") != std::string::npos) {
            ++counts;
            // Each count is checked, not just the sum: if two loads mixed their events, the total
            // could still be right while the single numbers were off.
            EXPECT_THAT(m, ::testing::StartsWith("(dcmtk.dcmdata) " + std::to_string(perLoad - 1) + " more like"));
        } else ADD_FAILURE() << m;
    }
    // Eight threads with four loads each give 32 first warnings and 32 counts.
    EXPECT_EQ(firsts, threads * loadsEach);
    EXPECT_EQ(counts, threads * loadsEach);
}

/// The service's adapter asked directly, under a clock the test moves.
class LoadKindsTest : public ::testing::Test {
protected:
    bool pass(std::string_view message, std::string_view logger = "dcmtk.dcmdata") {
        // Asks the filter with the level and topic of a warning. The adapter's count records carry
        // the same two values, as a test below checks.
        return adapter.filter(std::pair(Level::Warn, Topic::Dcmtk), logger, message);
    }
    // The toolkit is not running here and pass() only asks the filter, so the events themselves
    // are not logged. What is captured are the counts the adapter writes on its own.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& r : capture.records()) out.push_back(r.message);
        return out;
    }
    quarn::test::ScopedCapture capture;
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    edge::dicom::DcmtkLogAdapter adapter{[this] { return now; }};
};

// A kind is the logger together with the text, leaving aside tags, decimal numbers and hexadecimal
// numbers. Hex letters within a tag, as in (7fe0,0010) or (fffe,e00d), do not make another kind,
// but one different word does, even with the same tag.
TEST_F(LoadKindsTest, EventsDifferingInTagsAndNumbersAreOneKind) {
    struct Case {
        const char* first;
        const char* second;
        bool sameKind;
    };
    const Case cases[] = {
        {"DcmItem: Dataset not in ascending tag order, at element (0011,1005)",
         "DcmItem: Dataset not in ascending tag order, at element (7fe0,0010)", true},
        {"DcmItem: Dataset not in ascending tag order, at element (0011,1005)",
         "DcmItem: Dataset not in ascending tag order, at element (fffe,e00d)", true},
        {"Element 12 of 300 has length 0x1f", "Element 7 of 5 has length 0xFFFE", true},
        {"DcmItem: Dataset not in ascending tag order, at element (0011,1005)",
         "DcmItem: Element (0011,1005) found twice in one data set or item, ignoring second entry", false},
        {"value too long (0011,1005)", "value too short (0011,1005)", false},
    };
    for (const Case& c : cases) {
        // A new scope for each case, since the first message must pass and several cases begin
        // with the same one.
        const quarncom::LoadLogScope load;
        EXPECT_TRUE(pass(c.first)) << c.first;
        EXPECT_EQ(pass(c.second), !c.sameKind) << c.first << " / " << c.second;
        // Holds in both sorts of case: when the second message was another kind it has been noted
        // beside the first and has not replaced it.
        EXPECT_FALSE(pass(c.first)) << c.first; // the kind of the first, held back
    }
    // Another logger's event is another kind; outside a load nothing is held back.
    {
        const quarncom::LoadLogScope load;
        EXPECT_TRUE(pass("same words"));
        EXPECT_TRUE(pass("same words", "dcmtk.dcmimgle"));
    }
    // No scope is open any more, so the same message passes twice in a row.
    EXPECT_TRUE(pass("same words"));
    EXPECT_TRUE(pass("same words"));
}

TEST_F(LoadKindsTest, AKindHeldBackOver600SecondsPassesWithTheCountBeforeIt) {
    using namespace std::chrono_literals;
    // This fixture does not call start(), so the level at which the counts are written has to be
    // set here.
    quarn::log::options().level = Level::Warn;
    {
        const quarncom::LoadLogScope load;
        // Opens the window of this kind at 0 s. The events at 10 s and 20 s are held back, and the
        // one at 620 s passes because more than 600 s have gone by.
        EXPECT_TRUE(pass("at element (0011,1000)"));
        {
            // Its end must not write a count or forget the kind: the event after it is still held
            // back, and both are reported together as 2.
            const quarncom::LoadLogScope nested; // joins the load
            now += 10s;
            EXPECT_FALSE(pass("at element (0011,1001)"));
        }
        now += 10s;
        EXPECT_FALSE(pass("at element (0011,1002)"));
        now += 600s;
        // Before this event passes, the adapter writes the count of 2, quoting the message that
        // opened the old window. This event then opens a new one, and its text is quoted in the
        // next count.
        EXPECT_TRUE(pass("at element (0011,1003)"));
        EXPECT_FALSE(pass("at element (0011,1004)"));
        // Checked while the scope is still open, which shows that the first count does not wait
        // for the end of the load. The count of 1 comes only when the scope closes.
        EXPECT_THAT(messages(),
                    ::testing::ElementsAre("(dcmtk.dcmdata) 2 more like \"at element (0011,1000)\" in this load, not written"));
    }
    EXPECT_THAT(messages(),
                ::testing::ElementsAre("(dcmtk.dcmdata) 2 more like \"at element (0011,1000)\" in this load, not written",
                                       "(dcmtk.dcmdata) 1 more like \"at element (0011,1003)\" in this load, not written"));
    const auto records = capture.records();
    for (const auto& r : records) {
        EXPECT_EQ(r.level, Level::Warn);
        EXPECT_EQ(r.topic, Topic::Dcmtk);
    }
}

TEST_F(LoadKindsTest, ALoadHoldsBackAtMost64Kinds) {
    const quarncom::LoadLogScope load;
    const auto kind = [](int i) {
        std::string text = "kind ";
        // Spells the seven low bits of i as letters, lowest bit first: 5 becomes babaaaa and 64
        // becomes aaaaaab. Digits would not do, because messages that differ only in numbers are
        // one kind.
        for (int bit = 0; bit < 7; ++bit) text += (i >> bit & 1) != 0 ? 'b' : 'a'; // no digits
        return text;
    };
    for (int i = 0; i < 64; ++i) EXPECT_TRUE(pass(kind(i)));
    // All 64 are still remembered, the oldest too, so filling the table pushes none out.
    for (int i = 0; i < 64; ++i) EXPECT_FALSE(pass(kind(i)));
    // Kinds beyond the 64th are not remembered, so their repeats pass too: with the table full,
    // events are written in full and not lost.
    for (int i = 64; i < 70; ++i) {
        EXPECT_TRUE(pass(kind(i)));
        EXPECT_TRUE(pass(kind(i)));
    }
}

} // namespace
