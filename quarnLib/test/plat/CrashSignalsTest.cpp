// Crash reports of fatal signals and the alternate signal stacks they are written on.

#include "quarnLib/plat/crashSignals.h"
#include "quarnLib/async/Thread.h"
#include "quarnLib/file/PathMonitor.h"
#include "quarnLib/init.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/plat/crashReport.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/TempFolder.h"
#include "quarnLib/test/support/fileContents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace crash_signals_test {

/// Read on every call, so that the compiler cannot tell that the recursion never ends.
volatile bool deeper = true;

// Outside the unnamed namespace so that its name is exported to the stack trace.
// Each call fills a page of its own and reads it after the inner call has
// returned, so the recursion is neither a loop nor a tail call: a default 8 MiB
// stack is full after about 2,000 calls.
[[gnu::noinline]] int overflowStack(int depth) {
    volatile char page[4096];
    page[static_cast<std::size_t>(depth) % sizeof page] = static_cast<char>(depth);
    const int inner = deeper ? overflowStack(depth + 1) : 0;
    return inner + page[static_cast<std::size_t>(depth + 1) % sizeof page];
}

/// Read on every use, so that the compiler cannot tell where the store goes.
volatile std::uintptr_t unmappedAddress = 16;

// Exported to the stack trace as overflowStack is.
[[gnu::noinline]] void storeToUnmappedAddress() { *reinterpret_cast<volatile int*>(unmappedAddress) = 1; }

namespace {

namespace fs = std::filesystem;
using quarn::test::IsOk;
using testing::AllOf;
using testing::ContainsRegex;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::StartsWith;

// The death tests. Each child process reports into a crash-report folder, starts
// the library and fails; the parent checks how it ended and what it left.

/// Ends the child in a way other than the one under test.
[[noreturn]] void leave(int status) { std::_Exit(status); }

void startWithCrashReports(const fs::path& folder) {
    if (quarn::plat::enableCrashReporting("ferrowd", folder.native()).failed()) leave(2);
    if (quarn::init().failed()) leave(3);
}

void overflowOnLibraryThread(const fs::path& folder) {
    startWithCrashReports(folder);
    auto thread = quarn::async::startThread(quarn::string::Str("Overflow"),
                                            [] { (void)overflowStack(0); }, std::stop_source());
    if (!thread.hasValue()) leave(4);
    (void)(*thread)->join();
    leave(5);
}

void overflowOnMainThread(const fs::path& folder) {
    // The main thread's stack grows as far as the limit allows: at most 8 MiB here.
    constexpr rlim_t mainStack = 8 << 20;
    rlimit limit{};
    if (::getrlimit(RLIMIT_STACK, &limit) != 0) leave(6);
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > mainStack) {
        limit.rlim_cur = mainStack;
        if (::setrlimit(RLIMIT_STACK, &limit) != 0) leave(6);
    }
    startWithCrashReports(folder);
    (void)overflowStack(0);
    leave(5);
}

/// Under ThreadSanitizer the child would stop at the handler's first allocation
/// ("signal-unsafe call inside of a signal") before writing its report: the
/// child's options let such calls through. Other builds do not read them.
class ChildSanitizerOptions {
public:
    ChildSanitizerOptions() {
        if (const char* current = std::getenv(variable)) former_ = current;
        const std::string options = (former_ ? *former_ + ":" : std::string()) + "report_signal_unsafe=0";
        ::setenv(variable, options.c_str(), 1);
    }
    ~ChildSanitizerOptions() {
        if (former_) ::setenv(variable, former_->c_str(), 1);
        else ::unsetenv(variable);
    }
    ChildSanitizerOptions(const ChildSanitizerOptions&) = delete;
    ChildSanitizerOptions& operator=(const ChildSanitizerOptions&) = delete;

private:
    static constexpr const char* variable = "TSAN_OPTIONS";
    std::optional<std::string> former_;
};

/// The child's reports go to a folder shared with the parent.
class ChildReportFolder : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(folder_.ok()); }

    /// The text of the one report in the folder, once its name and mode are
    /// checked; empty when there is not exactly one.
    std::string onlyReport() const {
        std::vector<fs::path> reports;
        for (const auto& entry : fs::directory_iterator(folder_.path())) reports.push_back(entry.path());
        EXPECT_EQ(reports.size(), 1u);
        if (reports.size() != 1) return {};
        EXPECT_THAT(reports[0].filename().native(), MatchesRegex("ferrowd-[0-9a-f]{8}\\.crash"));
        struct stat st {};
        EXPECT_EQ(::stat(reports[0].c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        return quarn::test::readFile(reports[0]);
    }

    quarn::test::SharedTempFolder folder_{"CRASH_SIGNALS_TEST_FOLDER", {}, "crashsignalstest"};
    const ChildSanitizerOptions childOptions_;
};

template <class Case>
class ChildReports : public ChildReportFolder, public testing::WithParamInterface<Case> {};

struct Overflow {
    const char* name;
    void (*run)(const fs::path& folder);
    /// The name the report gives the failing thread.
    const char* threadName;
};

class StackOverflowDeathTest : public ChildReports<Overflow> {};

TEST_P(StackOverflowDeathTest, IsReportedAndEndsTheProcessBySIGSEGV) {
    const std::string headline = "[0-9]+ Fatal signal SIGSEGV \\(Segmentation fault\\) at address 0x[0-9a-f]+\n";
    EXPECT_EXIT(GetParam().run(folder_.path()), testing::KilledBySignal(SIGSEGV), ContainsRegex(headline));
    EXPECT_THAT(onlyReport(), AllOf(StartsWith("Crash report of ferrowd (process "),
                                    ContainsRegex(std::string("\nThread: [0-9]+ ") + GetParam().threadName + "\n"),
                                    ContainsRegex("\n" + headline), HasSubstr("overflowStack")));
}

INSTANTIATE_TEST_SUITE_P(Threads, StackOverflowDeathTest,
                         testing::Values(Overflow{"LibraryThread", &overflowOnLibraryThread, "Overflow"},
                                         Overflow{"MainThread", &overflowOnMainThread, "Main"}),
                         [](const testing::TestParamInfo<Overflow>& info) { return std::string(info.param.name); });

struct Raised {
    int signal;
    /// How the report names it.
    const char* text;
};

class FatalSignalDeathTest : public ChildReports<Raised> {};

TEST_P(FatalSignalDeathTest, IsReportedAndEndsTheProcessByTheSameSignal) {
    const auto raiseAfterInit = [this] {
        startWithCrashReports(folder_.path());
        ::raise(GetParam().signal);
        leave(5);
    };
    const std::string headline = std::string("Fatal signal ") + GetParam().text + " sent by process [0-9]+\n";
    EXPECT_EXIT(raiseAfterInit(), testing::KilledBySignal(GetParam().signal), ContainsRegex(headline));
    EXPECT_THAT(onlyReport(), AllOf(ContainsRegex("\nThread: [0-9]+ Main\n"), ContainsRegex("\n[0-9]+ " + headline)));
}

INSTANTIATE_TEST_SUITE_P(Signals, FatalSignalDeathTest,
                         testing::Values(Raised{SIGSEGV, "SIGSEGV \\(Segmentation fault\\)"},
                                         Raised{SIGBUS, "SIGBUS \\(Bus error\\)"},
                                         Raised{SIGILL, "SIGILL \\(Illegal instruction\\)"},
                                         Raised{SIGFPE, "SIGFPE \\(Floating point exception\\)"}),
                         [](const testing::TestParamInfo<Raised>& info) {
                             return std::string(::sigabbrev_np(info.param.signal));
                         });

/// A sink whose write of one record (holdText) never returns, so that the thread
/// that logs it keeps the logging lock, as a sink stuck in its output would.
class HoldingSink : public quarn::log::Sink {
public:
    static constexpr std::string_view holdText = "Holding the logging lock";

    void write(std::optional<quarn::log::Level>, quarn::string::StrView message, std::optional<quarn::log::Topic>,
               const quarn::log::Fields&, const std::source_location&, const quarn::log::TimeStamp&) override {
        if (message != holdText) return;
        holding_.set_value();
        std::promise<void>().get_future().wait();
    }

    /// Returns once a thread holds the lock inside write.
    void waitUntilHolding() { holding_.get_future().wait(); }

private:
    std::promise<void> holding_;
};

class HeldLoggingLockDeathTest : public ChildReportFolder {};

TEST_F(HeldLoggingLockDeathTest, FaultIsReportedWhileAnotherThreadHoldsIt) {
    const auto faultWhileHeld = [this] {
        startWithCrashReports(folder_.path());
        auto sink = quarn::log::registerSink<HoldingSink>();
        if (!sink.hasValue()) leave(4);
        std::thread([] { QUARN_LOG(quarn::log::Level::Fatal, quarn::string::Str(HoldingSink::holdText)); }).detach();
        (*sink)->waitUntilHolding();
        storeToUnmappedAddress();
        leave(5);
    };
    // A report that waited for the lock would be cut off by the deadline before its file.
    const std::string headline = "[0-9]+ Fatal signal SIGSEGV \\(Segmentation fault\\) at address 0x10\n";
    EXPECT_EXIT(faultWhileHeld(), testing::KilledBySignal(SIGSEGV), ContainsRegex(headline));
    EXPECT_THAT(onlyReport(), AllOf(StartsWith("Crash report of ferrowd (process "),
                                    ContainsRegex("\nThread: [0-9]+ Main\n"), ContainsRegex("\n" + headline),
                                    HasSubstr("storeToUnmappedAddress")));
}

// The alternate signal stacks, in this process.

stack_t currentStack() {
    stack_t s{};
    EXPECT_EQ(::sigaltstack(nullptr, &s), 0);
    return s;
}

bool isOurs(const stack_t& s) {
    return (s.ss_flags & SS_DISABLE) == 0 && s.ss_size == quarn::plat::alternateSignalStackSize;
}

stack_t stackOfLibraryThread() {
    stack_t seen{};
    auto thread = quarn::async::startThread(quarn::string::Str("StackProbe"), [&seen] { seen = currentStack(); },
                                            std::stop_source());
    EXPECT_THAT(thread, IsOk());
    if (thread.hasValue()) {
        EXPECT_THAT((*thread)->join(), IsOk());
    }
    return seen;
}

stack_t stackOfFolderMonitor() {
    const quarn::test::TempFolder dir{{}, "crashsignalstest"};
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<stack_t> seen;
    quarn::file::PathMonitor monitor("stack-probe");
    EXPECT_THAT(monitor.start(quarn::file::Path(dir.path().native()),
                              [&](const quarn::file::Path&, quarn::file::PathMonitorAction) {
                                  {
                                      const std::lock_guard lock(mutex);
                                      if (!seen) seen = currentStack();
                                  }
                                  changed.notify_all();
                              }),
                IsOk());
    std::ofstream(dir / "touched") << "x";
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return seen.has_value(); }));
    }
    monitor.stop();
    return seen.value_or(stack_t{});
}

/// Installs the handlers in this process for one test at most.
class CrashSignals : public testing::Test {
protected:
    void TearDown() override { quarn::plat::deinitCrashSignals(); }
};

TEST_F(CrashSignals, EveryThreadTheLibraryStartsGetsAStackOfItsOwnWhileInstalled) {
    const stack_t formerMain = currentStack();
    struct sigaction formerSegv {};
    ASSERT_EQ(::sigaction(SIGSEGV, nullptr, &formerSegv), 0);
    EXPECT_FALSE(isOurs(stackOfLibraryThread()));

    ASSERT_THAT(quarn::plat::initCrashSignals(), IsOk());
    const stack_t main = currentStack();
    EXPECT_TRUE(isOurs(main));
    struct sigaction segv {};
    ASSERT_EQ(::sigaction(SIGSEGV, nullptr, &segv), 0);
    EXPECT_EQ(segv.sa_flags & (SA_SIGINFO | SA_ONSTACK), SA_SIGINFO | SA_ONSTACK);
    const stack_t first = stackOfLibraryThread();
    const stack_t second = stackOfLibraryThread();
    const stack_t monitor = stackOfFolderMonitor();
    for (const stack_t& s : {first, second, monitor}) {
        EXPECT_TRUE(isOurs(s));
        EXPECT_NE(s.ss_sp, main.ss_sp);
    }

    // Afterwards the calling thread and the signal have what they had before, and
    // new threads get nothing.
    quarn::plat::deinitCrashSignals();
    const stack_t restored = currentStack();
    EXPECT_EQ(restored.ss_flags & SS_DISABLE, formerMain.ss_flags & SS_DISABLE);
    EXPECT_EQ(restored.ss_sp, formerMain.ss_sp);
    EXPECT_EQ(restored.ss_size, formerMain.ss_size);
    struct sigaction restoredSegv {};
    ASSERT_EQ(::sigaction(SIGSEGV, nullptr, &restoredSegv), 0);
    EXPECT_EQ(restoredSegv.sa_sigaction, formerSegv.sa_sigaction);
    EXPECT_FALSE(isOurs(stackOfLibraryThread()));
}

} // namespace
} // namespace crash_signals_test
