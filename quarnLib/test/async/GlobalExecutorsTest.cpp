// The default executors and the stop handler change process-wide state that
// cannot be undone (the global stop, the executors' shutdown), so each check
// runs in a child process of its own and reports through its exit status.

#include "quarnLib/async/global.h"
#include "quarnLib/async/Thread.h"
#include "quarnLib/async/currentThread.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/plat/signals.h"
#include "quarnLib/test/support/CaptureSink.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quarn::async {
namespace {

/// The names of the process's threads.
std::set<std::string> threadNames() {
    std::set<std::string> names;
    // Linux lists one directory per thread here, named by its id. If it cannot be opened, the
    // result is an empty set.
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir)) {
            // Skips the entries for the directory itself and its parent.
            if (entry->d_name[0] == '.') continue;
            // A thread may end between the listing and this open. The read then fails, name stays
            // empty, and an empty string goes into the set instead of an error.
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            names.insert(name);
        }
        closedir(dir);
    }
    return names;
}

/// Whether the process has a thread of each name; threads name themselves when
/// they begin, so this waits (bounded) for them.
bool haveThreads(const std::vector<std::string>& names) {
    // At most 1000 rounds with a 10 ms pause each, so a missing thread is reported after roughly
    // 10 s.
    for (int i = 0; i < 1000; ++i) {
        const auto present = threadNames();
        // The names come from a set, so a count of 1 means present, however many threads share the
        // name.
        if (std::all_of(names.begin(), names.end(), [&](const std::string& n) { return present.count(n) == 1; }))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Compares whole messages: a record that merely contains the text does not match.
bool logged(const test::ScopedCapture& capture, const std::string& text) {
    const auto records = capture.records();
    return std::any_of(records.begin(), records.end(), [&](const test::Record& r) { return r.message == text; });
}

/// Ends the child: status 0 when `ok`, else the number of the failed check.
#define CHECK_OR_EXIT(cond, code) \
    if (!(cond)) std::_Exit(code)

// Takes one child through the life of the default executors, so the order of the steps matters. A
// start before init fails with InvalidState, init alone makes no pool thread, and the first task
// brings up five, numbered 0 to 4. After globalDeinit a timer is refused with InvalidState as
// well, and after deinit the calling thread has no current Thread object.
TEST(GlobalExecutorsTest, DefaultExecutorsAreMadeOnFirstUseAndGoneAfterTheShutdown) {
    EXPECT_EXIT(
        {
            const auto before = startTask("early", [] {});
            CHECK_OR_EXIT(!before.hasValue() && before.error().is(error::Code::InvalidState), 2);
            CHECK_OR_EXIT(before.error().message().find("has not been initialized") != std::string::npos, 3);

            CHECK_OR_EXIT(!init(5).failed(), 4);
            CHECK_OR_EXIT(threadNames().count("DefThrPool_0") == 0, 5); // nothing made yet

            std::promise<void> ran;
            auto task = startTask("first", [&] { ran.set_value(); });
            CHECK_OR_EXIT(task.hasValue(), 6);
            ran.get_future().wait();
            CHECK_OR_EXIT(!task.value().join().failed(), 7);
            CHECK_OR_EXIT(haveThreads({"DefThrPool_0", "DefThrPool_1", "DefThrPool_2", "DefThrPool_3", "DefThrPool_4"}),
                          8);
            CHECK_OR_EXIT(threadNames().count("DefThrPool_5") == 0, 9);
            CHECK_OR_EXIT(toString(defaultThreadPool().value().get()) == "DefThrPool-5", 10);

            globalDeinit();
            globalDeinit(); // does nothing
            TimerOptions once;
            once.stopOnSuccess = true;
            const auto after =
                startTimer("late", time::Duration(std::chrono::seconds(0)), [] { return Error(); }, once);
            CHECK_OR_EXIT(!after.hasValue() && after.error().is(error::Code::InvalidState), 11);
            deinit();
            CHECK_OR_EXIT(internal::currentThreadOrNull() == nullptr, 12);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// Calls the handler directly, so no signal is raised. Five records are expected: two for Reload
// and one for each of the three other signals. The capture begins before init, so anything init
// logged at Debug level would upset that count too.
TEST(GlobalExecutorsTest, ReloadAndOtherSignalsAreOnlyLogged) {
    EXPECT_EXIT(
        {
            test::ScopedCapture capture;
            log::setLevel(log::Level::Debug);
            CHECK_OR_EXIT(!init(5).failed(), 2);
            internal::onSignal(plat::Signal::Reload);
            CHECK_OR_EXIT(logged(capture, "Caught signal Reload"), 3);
            CHECK_OR_EXIT(logged(capture, "Reload request"), 4);
            for (const auto s : {plat::Signal::Alarm, plat::Signal::User1, plat::Signal::User2})
                internal::onSignal(s);
            CHECK_OR_EXIT(logged(capture, "Caught signal User2"), 5);
            CHECK_OR_EXIT(capture.records().size() == 5, 6);
            CHECK_OR_EXIT(!stopRequested(), 7);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// Raises the signal through the event rather than calling the handler, which also tests the
// subscription made by init. The repeated init matters: subscribed twice, the handler would see
// one Interrupt as two stop signals, and the second ends the process. The warm-up task brings the
// default executors into being before the stop. The worker is built before the stop but started
// after it, and its flag is read only once join has succeeded.
TEST(GlobalExecutorsTest, FirstStopSignalStopsEverythingAndDeinitDisarmsTheKillCord) {
    EXPECT_EXIT(
        {
            test::ScopedCapture capture;
            log::setLevel(log::Level::Info);
            CHECK_OR_EXIT(!init(5).failed(), 2);
            CHECK_OR_EXIT(!init(5).failed(), 2); // subscribes the stop handler only once
            CHECK_OR_EXIT(startTask("warm-up", [] {}).hasValue(), 3);

            bool seenOnThread = false;
            Thread worker("worker", [&] { seenOnThread = stopRequested(); }, {});
            plat::signalEvent().raise(plat::Signal::Interrupt);
            CHECK_OR_EXIT(stopRequested(), 4);
            CHECK_OR_EXIT(!worker.start().failed() && !worker.join().failed() && seenOnThread, 5);
            CHECK_OR_EXIT(
                logged(capture,
                       "Global stop initiated, setting up kill cord and shutting down global async executors"),
                6);

            deinit(); // waits for the executors' shutdown and the kill cord
            CHECK_OR_EXIT(logged(capture, "Kill cord started and triggering in 10s"), 7);
            CHECK_OR_EXIT(logged(capture, "Kill cord disarmed"), 8);
            CHECK_OR_EXIT(!startTask("late", [] {}).hasValue(), 9);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// The first Quit only begins the stop; the next stop signal, of the same kind or another, has to
// end the process with status 1. The exit with 0 is reached only if the second call returns, and
// then fails the test.
TEST(GlobalExecutorsTest, ASecondStopSignalEndsTheProcessAtOnce) {
    for (const auto second : {plat::Signal::Interrupt, plat::Signal::Quit}) {
        // Each pair of signals gets its own child, since the first signal's stop would otherwise
        // carry over. A failed init exits with 2, so it cannot pass for the expected 1.
        EXPECT_EXIT(
            {
                CHECK_OR_EXIT(!init(5).failed(), 2);
                internal::onSignal(plat::Signal::Quit);
                internal::onSignal(second);
                std::_Exit(0);
            },
            testing::ExitedWithCode(1), "");
    }
}

} // namespace
} // namespace quarn::async
