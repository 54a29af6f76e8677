// The inflated bytes of deflated data sets: a loaded one is held once, and takes
// its inflated size from the process's budget for as long as it lives; a load
// that does not fit fails as a condition of the system or waits its turn, in
// the order the waits came.

#include "libquarncom/dcmtk/inflated.h"
#include "libquarncom/dcmtk/load.h"
#include "libquarncom/test/support/nested.h"
#include "libquarncom/test/support/oversized.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/TempFolder.h"
#include "quarnLib/test/support/peakMemory.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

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
    // While it waits, a take that would fit is not served before it.
    EXPECT_THAT(inflatedBudget().take(MiB, IfBudgetFull::Fail), IsBudgetFull());
    EXPECT_THAT(quarncom::loadFile(plainPath), IsOk());
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
    { const InflatedBudget::Share given = std::move(*others); }
    auto loaded = waiting.get();
    ASSERT_THAT(loaded, IsOk());
    EXPECT_GE(loaded->inflatedBytes(), 16 * MiB);
    EXPECT_EQ(inflatedBudget().held(), loaded->inflatedBytes());
    EXPECT_EQ(inflatedBudget().waiting(), 0u);
}

// Waiting takes are served in the order they came, each once what is held
// leaves room for it: a large one is not passed over for ever by small ones.
TEST(InflatedBudgetTest, WaitsAreServedInTheOrderTheyCame) {
    InflatedBudget budget(100);
    auto first = budget.take(70, IfBudgetFull::Wait);
    ASSERT_THAT(first, IsOk());
    auto large = std::async(std::launch::async, [&] { return budget.take(80, IfBudgetFull::Wait); });
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    auto small = std::async(std::launch::async, [&] { return budget.take(20, IfBudgetFull::Wait); });
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 2; }));
    EXPECT_THAT(budget.take(200, IfBudgetFull::Wait), IsBudgetFull()) << "never fits: refused, not waited for";
    EXPECT_EQ(small.wait_for(0s), std::future_status::timeout) << "the small take waits behind the large one";
    { const InflatedBudget::Share given = std::move(*first); }
    auto largeShare = large.get();
    ASSERT_THAT(largeShare, IsOk());
    auto smallShare = small.get();
    ASSERT_THAT(smallShare, IsOk());
    EXPECT_EQ(budget.held(), 100u);
    EXPECT_THAT(budget.take(1, IfBudgetFull::Fail), IsBudgetFull());
    EXPECT_THAT(budget.take(0, IfBudgetFull::Fail), IsOk());
    { const InflatedBudget::Share given = std::move(*largeShare); }
    EXPECT_EQ(budget.held(), 20u);
}

} // namespace
