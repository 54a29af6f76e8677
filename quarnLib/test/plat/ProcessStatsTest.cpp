// Process figures read from /proc.

#include "quarnLib/async/Thread.h"
#include "quarnLib/async/currentThread.h"
#include "quarnLib/json/toJson.h"
#include "quarnLib/plat/processStats.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

namespace {

using quarn::plat::internal::parseProcessStatus;

TEST(ProcessStats, FiguresOfAStatusText) {
    // VmPeak and Threads_x resemble the wanted keys but carry other numbers, so a loose key match
    // would show up in the results.
    const std::string status = "Name:\tferrow\n"
                               "VmPeak:\t  999999 kB\n"
                               "VmSize:\t   18452 kB\n"
                               "VmRSS:\t    25200 kB\n"
                               "Threads:\t57\n"
                               "Threads_x:\t3\n";
    const auto s = parseProcessStatus(status);
    EXPECT_EQ(s.numThreads, 57u);
    // The kB of the status file are units of 1024 bytes: 25200 kB gives 25,804,800 bytes.
    EXPECT_EQ(s.physicalMem.count(), 25200u * 1024);
    EXPECT_EQ(s.virtualMem.count(), 18452u * 1024);
    // The library's own thread count is not part of the status text, so parsing alone leaves it at
    // 0.
    EXPECT_EQ(s.quarnThreads, 0u);
}

TEST(ProcessStats, UnreadableFiguresAreZero) {
    struct Case {
        const char* name;
        const char* status;
    };
    // In "too large", the thread count exceeds 64 bits. The two sizes fit, but not once multiplied
    // by 1024: 18014398509481985 is 2^54 + 1, which would wrap round to a plausible 1024 bytes.
    // Its line also ends without a newline.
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

TEST(ProcessStats, JsonKeysInOrder) {
    // Neither size is a multiple of 1024, so rounding to whole KiB on the way to JSON would be
    // noticed.
    const quarn::plat::ProcessStats stats{57, quarn::util::Size(25805455), quarn::util::Size(18895340), 3};
    EXPECT_EQ(stats.__toJson().dump(),
              R"({"numThreads":57,"physicalMem":25805455,"virtualMem":18895340,"quarnThreads":3})");
    const auto viaLibrary = quarn::json::convertToJson(stats);
    ASSERT_TRUE(viaLibrary.hasValue());
    EXPECT_TRUE(viaLibrary.value()["physicalMem"].is_number_unsigned());
    EXPECT_EQ(viaLibrary.value()["quarnThreads"], 3u);
}

TEST(ProcessStats, CountsTheLibrarysRunningThreads) {
    const auto before = quarn::plat::processStats().value();
    quarn::async::Thread worker("Worker", [] {
        while (!quarn::async::stopRequested()) ::usleep(1000);
    }, std::stop_source());
    ASSERT_FALSE(worker.start().failed());
    // The count goes up when the body starts running.
    auto during = quarn::plat::processStats().value();
    // start() may return before the body runs, so the figures are read again every millisecond
    // until the count moves.
    while (during.quarnThreads == before.quarnThreads) {
        ::usleep(1000);
        during = quarn::plat::processStats().value();
    }
    EXPECT_EQ(during.quarnThreads, before.quarnThreads + 1);
    EXPECT_FALSE(worker.stop(true).failed());
}

/// NLWP, RSS (KiB) and VSZ (KiB) of this process, as ps reports them.
std::array<std::uint64_t, 3> psFigures() {
    // The "=" after each column name suppresses its header, so the output is just three numbers.
    const std::string command = "ps -o nlwp=,rss=,vsz= -p " + std::to_string(::getpid());
    // pclose runs on every return path. A null pipe is not passed to it, as unique_ptr skips the
    // deleter for null.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), &::pclose);
    if (!pipe) return {};
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe.get())) out += buf;
    std::istringstream in(out);
    // Starts as zeros, so figures that ps did not print read as 0.
    std::array<std::uint64_t, 3> f{};
    in >> f[0] >> f[1] >> f[2];
    return f;
}

TEST(ProcessStats, AgreesWithPs) {
    // Reading once before and once after ps gives the range in which its memory figures should
    // fall.
    const auto first = quarn::plat::processStats().value();
    const auto ps = psFigures();
    const auto second = quarn::plat::processStats().value();
    EXPECT_EQ(ps[0], first.numThreads);
    // Memory may move a little while ps runs: its figure lies between the two
    // readings, give or take a few pages.
    constexpr std::uint64_t slackKiB = 256;
    const auto between = [&](std::uint64_t kib, std::uint64_t a, std::uint64_t b) {
        // The readings are bytes and ps gives KiB. With readings of 25200 and 25300 KiB, anything
        // from 24944 to 25556 passes. The slack is added to kib instead of being taken from the
        // lower bound, because an unsigned subtraction could wrap below zero.
        return kib + slackKiB >= std::min(a, b) / 1024 && kib <= std::max(a, b) / 1024 + slackKiB;
    };
    EXPECT_TRUE(between(ps[1], first.physicalMem.count(), second.physicalMem.count())) << ps[1];
    EXPECT_TRUE(between(ps[2], first.virtualMem.count(), second.virtualMem.count())) << ps[2];
}

} // namespace
