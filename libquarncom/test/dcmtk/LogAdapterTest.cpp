// Toolkit log events in the system's log: the level mapping, the record's text,
// the network filter and its rate limit.

#include "libquarncom/dcmtk/DefaultDcmtkLogAdapter.h"
#include "libquarncom/dcmtk/init.h"
#include "libquarncom/dcmtk/load.h"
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

namespace {

using quarn::log::Level;
using quarn::log::Topic;
using ::testing::HasSubstr;

/// The default adapter that counts what its filter is asked.
class CountingAdapter : public quarncom::internal::DefaultDcmtkLogAdapter {
public:
    explicit CountingAdapter(int& asked) : asked_(asked) {}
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
    void start(quarncom::internal::DefaultDcmtkLogAdapter* adapter = nullptr) {
        quarn::log::options().level = Level::Warn;
        quarn::log::setTopic(Topic::Dcmtk, false);
        quarncom::init(adapter != nullptr ? dcmtk::log4cplus::SharedAppenderPtr(adapter)
                                          : dcmtk::log4cplus::SharedAppenderPtr());
        started_ = true;
    }
    void TearDown() override {
        if (started_) quarncom::deinit();
    }
    std::vector<quarn::test::Record> dcmtkRecords() const {
        std::vector<quarn::test::Record> out;
        for (auto& r : capture.records())
            if (r.topic == Topic::Dcmtk) out.push_back(r);
        return out;
    }
    quarn::test::ScopedCapture capture;
    bool started_ = false;
};

TEST_F(ToolkitLogTest, LevelsMapToRecordsOnTopicDcmtk) {
    start();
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
    EXPECT_THAT(quarncom::test::run("dcmdump " + path).out, HasSubstr("W: DcmMetaInfo: No Group Length"));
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
    EXPECT_EQ(asked, 0);
    quarn::log::setTopic(Topic::Dcmtk, true);
    OFLOG_DEBUG(logger, "heard");
    EXPECT_EQ(asked, 1);
    ASSERT_EQ(dcmtkRecords().size(), 1u);
    EXPECT_EQ(dcmtkRecords()[0].message, "(dcmtk.dcmnet) heard");
}

TEST_F(ToolkitLogTest, CloseIsLoggedAtTearDownWhenTheTopicIsOn) {
    start();
    quarn::log::setTopic(Topic::Dcmtk, true);
    quarncom::deinit();
    started_ = false;
    const auto records = dcmtkRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "close() requested on DCMTK log adapter");
    EXPECT_EQ(records[0].level, std::nullopt);
}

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
    bool pass(const char* message, std::chrono::nanoseconds at) {
        now = std::chrono::steady_clock::time_point(std::chrono::hours(1) + at);
        return adapter.filter("dcmtk.dcmnet", message);
    }
    std::chrono::steady_clock::time_point now;
    edge::dicom::DcmtkLogAdapter adapter{[this] { return now; }};
};

TEST_F(RateLimitTest, TimeoutMessageAtMostOnceIn600Seconds) {
    using namespace std::chrono_literals;
    constexpr auto timeout = "Timeout while waiting for incoming network data";
    EXPECT_TRUE(pass(timeout, 0s));
    EXPECT_FALSE(pass(timeout, 599s));
    EXPECT_TRUE(pass(timeout, 601s));           // the window starts again here
    EXPECT_FALSE(pass(timeout, 601s + 599s));
    EXPECT_FALSE(pass(timeout, 601s + 600s));   // 600 s exactly is still recent
    EXPECT_TRUE(pass(timeout, 601s + 600s + 1ns));
    // Another logger is never limited.
    EXPECT_TRUE(adapter.filter("dcmtk.dcmdata", timeout));
}

TEST_F(RateLimitTest, ReceiveTimeoutMessagesShareOneStampOfTheirOwn) {
    using namespace std::chrono_literals;
    EXPECT_TRUE(pass("setting association receive timeout to 30 seconds", 0s));
    EXPECT_FALSE(pass("setting association receive timeout to 60 seconds", 10s));
    EXPECT_TRUE(pass("Timeout while waiting for incoming network data", 20s));
    EXPECT_FALSE(pass("setting association receive timeout to", 30s));
    EXPECT_TRUE(pass("setting association receive timeout t", 40s)); // not the prefix
    EXPECT_TRUE(pass("setting association receive timeout to 30 seconds", 601s));
}

TEST(RecordWindowTest, TheNextRecordThatPassesCountsThoseHeldBack) {
    using namespace std::chrono_literals;
    edge::dicom::RecordWindow window;
    const auto at = [](std::chrono::nanoseconds d) { return std::chrono::steady_clock::time_point(1h + d); };
    using Passed = std::optional<std::uint64_t>;
    EXPECT_EQ(window.pass(at(0s)), Passed(0));
    EXPECT_EQ(window.pass(at(1s)), std::nullopt);
    EXPECT_EQ(window.pass(at(600s)), std::nullopt); // 600 s exactly is still recent
    EXPECT_EQ(window.pass(at(600s + 1ns)), Passed(2));
    EXPECT_EQ(window.pass(at(900s)), std::nullopt);
    EXPECT_EQ(window.pass(at(1300s)), Passed(1));
    EXPECT_EQ(window.pass(at(2000s)), Passed(0));
}

} // namespace

namespace {

TEST(ServiceToolkitTest, StartInstallsTheNetworkFilterAndTheAddressOnlyPeerNames) {
    quarn::test::ScopedCapture capture;
    quarn::log::setTopic(Topic::Dcmtk, true);
    edge::dicom::initToolkit();
    EXPECT_TRUE(dcmDisableGethostbyaddr.get());
    OFLogger net = OFLog::getLogger("dcmtk.dcmnet");
    OFLOG_INFO(net, "Requesting Association");
    OFLOG_INFO(net, "Association Acknowledged");
    edge::dicom::deinitToolkit();
    EXPECT_FALSE(dcmDisableGethostbyaddr.get());
    std::vector<std::string> messages;
    for (const auto& r : capture.records())
        if (r.topic == Topic::Dcmtk) messages.push_back(r.message);
    EXPECT_THAT(messages, ::testing::ElementsAre("(dcmtk.dcmnet) Association Acknowledged",
                                                 "close() requested on DCMTK log adapter"));
}

} // namespace
