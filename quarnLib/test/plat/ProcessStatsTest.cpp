// Process figures read from /proc.

#include "quarnLib/plat/processStats.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using quarn::plat::internal::parseProcessStatus;

TEST(ProcessStats, FiguresOfAStatusText) {
    const std::string status = "Name:\tferrow\n"
                               "VmPeak:\t  999999 kB\n"
                               "VmSize:\t   18452 kB\n"
                               "VmRSS:\t    25200 kB\n"
                               "Threads:\t57\n"
                               "Threads_x:\t3\n";
    const auto s = parseProcessStatus(status);
    EXPECT_EQ(s.numThreads, 57u);
    EXPECT_EQ(s.physicalMem.count(), 25200u * 1024);
    EXPECT_EQ(s.virtualMem.count(), 18452u * 1024);
    EXPECT_EQ(s.quarnThreads, 0u);
}

TEST(ProcessStats, UnreadableFiguresAreZero) {
    struct Case {
        const char* name;
        const char* status;
    };
    const Case cases[] = {
        {"empty", ""},
        {"missing keys", "Name:\tx\nVmPeak:\t5 kB\n"},
        {"not numbers", "Threads:\tmany\nVmRSS:\t-5 kB\nVmSize:\t kB\n"},
        {"too large", "Threads:\t99999999999999999999\nVmRSS:\t18446744073709551615 kB\nVmSize:\t18014398509481985 kB"},
        {"key only as a prefix", "ThreadsX:\t4\nVmRSSy:\t5 kB\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = parseProcessStatus(c.status);
        EXPECT_EQ(s.numThreads, 0u);
        EXPECT_EQ(s.physicalMem.count(), 0u);
        EXPECT_EQ(s.virtualMem.count(), 0u);
    }
}

TEST(ProcessStats, OfThisProcess) {
    const auto stats = quarn::plat::processStats();
    ASSERT_TRUE(stats.hasValue());
    EXPECT_GE(stats.value().numThreads, 1u);
    EXPECT_GT(stats.value().physicalMem.count(), 0u);
    EXPECT_GE(stats.value().virtualMem, stats.value().physicalMem);
}

} // namespace
