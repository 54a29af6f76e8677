// The inflated bytes of deflated data sets: a loaded one is held once, and takes
// its inflated size from the process's budget for as long as it lives; a load
// that does not fit fails as a condition of the system or waits its turn, for
// as long as it takes or up to a limit. A take that fits passes those that wait
// and do not, until the one in front has been passed for the budget's limit.

#include "libquarncom/dcmtk/inflated.h"
#include "libquarncom/dcmtk/load.h"
#include "libquarncom/test/support/nested.h"
#include "libquarncom/test/support/oversized.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/TempFolder.h"
#include "quarnLib/test/support/peakMemory.h"
#include "quarnLib/util/Scope.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using quarn::test::IsOk;
using quarncom::IfBudgetFull;
using quarncom::inflatedBudget;
using quarncom::InflatedBudget;
using namespace std::chrono_literals;

constexpr std::uint64_t MiB = 1024 * 1024;

/// A refusal for want of the budget: ENOMEM in the system category.
MATCHER(IsBudgetFull, "") {
    return !arg.hasValue() && arg.error().code() == quarn::error::systemCode(ENOMEM) &&
           quarn::error::isSystemFailure(arg.error().code());
}

/// Waits (bounded, generously) until `done` holds.
template <class F>
bool eventually(F done) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class InflatedTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(inflatedBudget().held(), 0u) << "another load holds the budget"; }

    /// A deflated file whose data set inflates to about `zeros` bytes.
    quarn::file::Path deflated(const std::string& name, std::uint64_t zeros) {
        const quarncom::test::Nesting n{.sopInstance = "1.2.840.99.15." + std::to_string(zeros)};
        return write(name, quarncom::test::metaHeader(n, quarncom::test::kDeflated) +
                               quarncom::test::inflatingDataSet(n, zeros));
    }

    quarn::file::Path write(const std::string& name, const std::string& bytes) {
        const std::filesystem::path path = folder_.path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return quarn::file::Path(path.string());
    }

    quarn::test::TempFolder folder_;
};

// DcmFileFormat has no move constructor: each return of a loaded file cloned
// all its values, so that a load of a data set inflating to 240 MiB raised the
// peak by twice that. It is held once, and takes its size from the budget (as
// far as its values reach, and no further) until the loaded file goes, by
// either load.
TEST_F(InflatedTest, ALoadedDeflatedDataSetIsHeldOnceAndHoldsItsInflatedSizeUntilItGoes) {
    const std::uint64_t zeros = 240 * MiB;
    const quarn::file::Path path = deflated("large.dcm", zeros);
    {
        const quarn::test::PeakHeld peak;
        ASSERT_TRUE(peak.ok());
        auto loaded = quarncom::loadFile(path);
        ASSERT_THAT(loaded, IsOk());
        EXPECT_LT(peak.growth(), zeros + 64 * MiB);
        DcmElement* pixels = nullptr;
        ASSERT_TRUE((*loaded)->getDataset()->findAndGetElement(DCM_PixelData, pixels).good());
        EXPECT_EQ(pixels->getLength(), zeros);
        // The values and the element headers before them: a few hundred bytes more.
        EXPECT_GE(loaded->inflatedBytes(), zeros);
        EXPECT_LT(loaded->inflatedBytes(), zeros + 1024);
        EXPECT_EQ(inflatedBudget().held(), loaded->inflatedBytes());
        // Moved, the share goes with the file.
        const quarncom::LoadedFile moved = std::move(*loaded);
        EXPECT_EQ(inflatedBudget().held(), moved.inflatedBytes());
    }
    EXPECT_EQ(inflatedBudget().held(), 0u);
    {
        auto checked = quarncom::loadFileChecked(deflated("ordinary.dcm", 16 * MiB));
        ASSERT_THAT(checked, IsOk());
        EXPECT_EQ(inflatedBudget().held(), checked->file.inflatedBytes());
        EXPECT_GE(checked->file.inflatedBytes(), 16 * MiB);
    }
    EXPECT_EQ(inflatedBudget().held(), 0u);
    // Not deflated: nothing taken.
    const quarncom::test::Nesting plain{.sopInstance = "1.2.840.99.15.1"};
    auto explicitFile =
        quarncom::loadFile(write("plain.dcm", quarncom::test::metaHeader(plain, "1.2.840.10008.1.2.1") +
                                                  quarncom::test::nestedDataSet(plain)));
    ASSERT_THAT(explicitFile, IsOk());
    EXPECT_EQ(explicitFile->inflatedBytes(), 0u);
    EXPECT_EQ(inflatedBudget().held(), 0u);
}

// With the budget held by other loads, a deflated load that must answer at once
// fails as a condition of the system (nothing is wrong with the file), and one
// that waits is served once the bytes are given back; data sets that are not
// deflated take nothing and never wait.
TEST_F(InflatedTest, ALoadThatDoesNotFitFailsAsTheSystemsConditionOrWaitsForTheBytes) {
    const quarn::file::Path path = deflated("ordinary.dcm", 16 * MiB);
    const quarncom::test::Nesting plain{.sopInstance = "1.2.840.99.15.2"};
    const quarn::file::Path plainPath = write("plain.dcm", quarncom::test::metaHeader(plain, "1.2.840.10008.1.2.1") +
                                                               quarncom::test::nestedDataSet(plain));
    auto others = inflatedBudget().take(quarncom::maxInflatedBytesHeld - 8 * MiB, IfBudgetFull::Fail);
    ASSERT_THAT(others, IsOk());
    EXPECT_THAT(quarncom::loadFile(path, IfBudgetFull::Fail), IsBudgetFull());
    EXPECT_THAT(quarncom::loadFileChecked(path, IfBudgetFull::Fail), IsBudgetFull());
    EXPECT_THAT(quarncom::loadFile(plainPath, IfBudgetFull::Fail), IsOk());
    EXPECT_EQ(inflatedBudget().held(), quarncom::maxInflatedBytesHeld - 8 * MiB);

    auto waiting = std::async(std::launch::async, [&] { return quarncom::loadFile(path); });
    ASSERT_TRUE(eventually([] { return inflatedBudget().waiting() == 1; }));
    // While it waits, a take that fits in what is free passes it, and the load
    // does not fit still.
    {
        auto small = inflatedBudget().take(MiB, IfBudgetFull::Fail);
        EXPECT_THAT(small, IsOk());
    }
    EXPECT_THAT(quarncom::loadFile(plainPath), IsOk());
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
    { const InflatedBudget::Share given = std::move(*others); }
    auto loaded = waiting.get();
    ASSERT_THAT(loaded, IsOk());
    EXPECT_GE(loaded->inflatedBytes(), 16 * MiB);
    EXPECT_EQ(inflatedBudget().held(), loaded->inflatedBytes());
    EXPECT_EQ(inflatedBudget().waiting(), 0u);
}

// A take that fits in what is free is served at once, past a large take that
// waits and does not fit: one of 20 waited behind one of 80 (and a load that
// must answer at once failed) while 30 of 100 were free. One that can never
// fit is refused, not waited for; the large one is served once the bytes go.
TEST(InflatedBudgetTest, ATakeThatFitsPassesALargerOneThatWaitsAndCannotFitYet) {
    InflatedBudget budget(100, 1h);
    auto first = budget.take(70, IfBudgetFull::Wait);
    ASSERT_THAT(first, IsOk());
    auto large = std::async(std::launch::async, [&] { return budget.take(80, IfBudgetFull::Wait); });
    // Whatever fails below, the large take is served before its future goes.
    const quarn::Scope release([&] { const InflatedBudget::Share given = std::move(*first); });
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    EXPECT_THAT(budget.take(200, IfBudgetFull::Wait), IsBudgetFull()) << "never fits: refused, not waited for";
    auto small = budget.take(20, IfBudgetFull::Fail);
    ASSERT_THAT(small, IsOk());
    auto timed = budget.take(10, IfBudgetFull::waitUpTo(1h));
    ASSERT_THAT(timed, IsOk());
    EXPECT_EQ(budget.held(), 100u);
    EXPECT_THAT(budget.take(1, IfBudgetFull::Fail), IsBudgetFull());
    EXPECT_THAT(budget.take(0, IfBudgetFull::Fail), IsOk());
    EXPECT_EQ(large.wait_for(0s), std::future_status::timeout);
    { const InflatedBudget::Share given = std::move(*first); }
    EXPECT_EQ(large.wait_for(0s), std::future_status::timeout) << "70 free: the large take waits still";
    { const InflatedBudget::Share given = std::move(*small); }
    auto largeShare = large.get();
    ASSERT_THAT(largeShare, IsOk());
    EXPECT_EQ(budget.held(), 90u);
    EXPECT_EQ(budget.waiting(), 0u);
}

// Small takes that come one after the other, each fitting in what is free, held
// a large take back for as long as they came. Once the large one has been in
// front for the pass limit, nothing passes it: the small ones wait behind it
// until the shares held have gone, it is served, and the stream goes on.
TEST(InflatedBudgetTest, ALargeTakeIsServedWithinThePassLimitWhateverTheStreamOfSmallOnes) {
    InflatedBudget budget(100, 500ms);
    std::atomic<bool> stop{false};
    std::atomic<bool> largeWaits{false};
    std::atomic<int> servedWhileLargeWaits{0};
    std::atomic<int> servedAfterLarge{0};
    std::atomic<bool> largeServed{false};
    // Four streams of 30: three hold 90 while the fourth waits, so that at no
    // moment of the stream alone are 80 free.
    std::vector<std::thread> streams;
    std::future<quarn::ErrorOr<InflatedBudget::Share>> large;
    // The streams stop; a large take not served yet is served once they have,
    // and its share goes before the streams that wait behind it are joined.
    const quarn::Scope end([&] {
        stop = true;
        if (large.valid()) large = {};
        for (std::thread& t : streams) t.join();
    });
    for (int i = 0; i < 4; ++i) {
        streams.emplace_back([&] {
            while (!stop) {
                auto share = budget.take(30, IfBudgetFull::Wait);
                if (!share.hasValue()) continue;
                if (largeServed) {
                    ++servedAfterLarge;
                } else if (largeWaits) {
                    ++servedWhileLargeWaits;
                }
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    ASSERT_TRUE(eventually([&] { return budget.held() >= 60; }));
    large = std::async(std::launch::async, [&] {
        largeWaits = true;
        auto share = budget.take(80, IfBudgetFull::Wait);
        largeServed = true;
        return share;
    });
    ASSERT_EQ(large.wait_for(60s), std::future_status::ready) << "the large take starved";
    EXPECT_THAT(large.get(), IsOk());
    // Released, the stream goes on.
    EXPECT_TRUE(eventually([&] { return servedAfterLarge > 0; }));
    // The small takes fitted and passed it until its limit: more of them than
    // the four streams could have had ahead of it.
    EXPECT_GT(servedWhileLargeWaits, 8);
}

// A wait with a limit ends with the budget's error once the limit has passed,
// and leaves the queue: the take behind it, which could not pass it, is served.
// Before its limit it is served as any wait is.
TEST(InflatedBudgetTest, AWaitWithALimitEndsWithTheBudgetsErrorAfterIt) {
    // No passing: every wait in the order it came.
    InflatedBudget budget(100, 0ms);
    auto first = budget.take(70, IfBudgetFull::Wait);
    ASSERT_THAT(first, IsOk());
    const auto start = std::chrono::steady_clock::now();
    auto timed = std::async(std::launch::async, [&] { return budget.take(80, IfBudgetFull::waitUpTo(300ms)); });
    EXPECT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    auto behind = std::async(std::launch::async, [&] { return budget.take(20, IfBudgetFull::Wait); });
    auto refused = timed.get();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_THAT(refused, IsBudgetFull());
    if (!refused.hasValue()) {
        EXPECT_EQ(std::string(refused.error().message()),
                  "Inflated data sets held would pass 0 MiB: 80B waited 300ms for room");
    }
    auto behindShare = behind.get();
    ASSERT_THAT(behindShare, IsOk());
    EXPECT_EQ(budget.held(), 90u);
    EXPECT_EQ(budget.waiting(), 0u);

    auto served = std::async(std::launch::async, [&] { return budget.take(30, IfBudgetFull::waitUpTo(1h)); });
    EXPECT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    { const InflatedBudget::Share given = std::move(*first); }
    auto servedShare = served.get();
    ASSERT_THAT(servedShare, IsOk());
    EXPECT_EQ(servedShare->bytes(), 30u);
}

} // namespace
