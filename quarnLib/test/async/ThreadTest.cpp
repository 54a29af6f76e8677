/*
 * Checks the life of a Thread from start to join, stop or destruction, and the per-thread binding
 * that currentThreadName() and stopRequested() rely on. Bodies mostly write their findings into
 * locals captured by reference, which the test reads after join, so that no further locking is
 * needed. Latches and promises hold a body at a known point while the test acts on it. Checks that
 * trigger the global stop run in a child process, since that stop would reach the later tests too.
 * The last group covers stop scopes, where the innermost scope decides what the running code sees.
 */
#include "quarnLib/async/Thread.h"
#include "quarnLib/async/currentThread.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/test/support/OsThreadName.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <latch>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace quarn::async {
namespace {

using namespace std::chrono_literals;

/// A wait bounded generously, so that a fault fails the test instead of hanging it.
bool waitFor(std::future<void>& f) { return f.wait_for(30s) == std::future_status::ready; }

TEST(ThreadTest, EmptyBodyStartsNothingAndJoinsAtOnce) {
    // Built from a name and a source location only, the thread has no body, and start, join and
    // stop all succeed without doing anything.
    Thread t("idle", std::source_location::current());
    EXPECT_FALSE(t.start().failed());
    EXPECT_FALSE(t.start().failed()) << "without a body there is no OS thread to be 'already started'";
    EXPECT_FALSE(t.join().failed());
    EXPECT_FALSE(t.stop(true).failed());
    // 0 stands for "no OS thread was started"; a thread that has run keeps a nonzero id even after
    // join.
    EXPECT_EQ(t.threadId(), 0u);
}

TEST(ThreadTest, SecondStartIsRefusedUntilJoinedThenRunsAgain) {
    std::atomic<int> runs{0};
    std::atomic<bool> finished{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Thread t("worker", [&] {
        ++runs;
        // Holds the first run so that the second start surely meets a running body. The release
        // stays set, so the later run passes straight through.
        released.wait();
        finished = true;
    }, std::stop_source{});
    ASSERT_FALSE(t.start().failed());

    Error running = t.start();
    EXPECT_TRUE(running.is(error::Code::ThreadAlreadyStarted));
    // The message of the error is the name of the thread that was refused.
    EXPECT_EQ(running.message(), "worker");

    release.set_value();
    // Finished but not joined is still "started".
    while (!finished.load()) std::this_thread::yield();
    EXPECT_TRUE(t.start().is(error::Code::ThreadAlreadyStarted));

    ASSERT_FALSE(t.join().failed());
    ASSERT_FALSE(t.start().failed());
    ASSERT_FALSE(t.join().failed());
    // Two runs from four calls of start: the two refused ones did not run the body.
    EXPECT_EQ(runs.load(), 2);
}

TEST(ThreadTest, StartReplacesTheGivenStopSource) {
    std::stop_source given;
    std::latch entered(1);
    std::promise<void> checked;
    auto checkedF = checked.get_future();
    // Starts as true, so the test passes only if the body really ran and found its token clear.
    bool seenStop = true;
    Thread* self = nullptr;
    Thread t("s", [&] {
        entered.count_down();
        checkedF.wait();
        seenStop = self->stopToken().stop_requested();
    }, given);
    // Set before start, so the body never sees a null pointer.
    self = &t;
    ASSERT_FALSE(t.start().failed());
    entered.wait();
    // Comes after start, which by then has put a new stop source in place of the given one. The
    // request therefore does not reach the thread's token.
    given.request_stop();
    checked.set_value();
    ASSERT_FALSE(t.join().failed());
    EXPECT_FALSE(seenStop);
}

TEST(ThreadTest, StopRequestReachesTheBodyAndJoins) {
    std::latch entered(1);
    Thread t("stopper", [&] {
        entered.count_down();
        while (!stopRequested()) std::this_thread::yield();
    }, std::stop_source{});
    ASSERT_FALSE(t.start().failed());
    entered.wait();
    // Requests the stop and then waits for the body, which leaves its loop only because of that
    // request.
    EXPECT_FALSE(t.stop(true).failed());
    EXPECT_FALSE(t.requestStop()) << "stop was already requested";
}

// An exception that leaves the body does not end the process but is kept as the result of join.
// Standard exceptions are mapped to a code by their type with the text preserved, while a thrown
// Error keeps its own code and message.
TEST(ThreadTest, BodyExceptionBecomesTheResult) {
    struct Case {
        const char* what;
        std::function<void()> body;
        error::Code code;
        const char* message;
    } cases[] = {
        {"runtime_error", [] { throw std::runtime_error("x"); }, error::Code::StdRuntime, "x"},
        {"quarn::Error", [] { throw Error(error::Code::Timeout, "late"); }, error::Code::Timeout, "late"},
        {"out_of_range", [] { throw std::out_of_range("far"); }, error::Code::StdOutOfRange, "far"},
    };
    const auto before = internal::runningThreadCount()->load();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Thread t("thrower", c.body, std::stop_source{});
        ASSERT_FALSE(t.start().failed());
        const Error first = t.join();
        EXPECT_TRUE(first.is(c.code));
        EXPECT_EQ(first.message(), c.message);
        const Error second = t.join(); // does not wait, same outcome
        EXPECT_TRUE(second.is(c.code));
        EXPECT_EQ(second.message(), c.message);
        // The count must drop again when the body ends by an exception, not only when it returns
        // normally.
        EXPECT_EQ(internal::runningThreadCount()->load(), before);
    }
}

TEST(ThreadTest, RunningCountAndCurrentThreadInsideTheBody) {
    // The checks compare with this starting value and not with zero, so threads that are already
    // running do not matter.
    const auto before = internal::runningThreadCount()->load();
    std::uint32_t inside = 0;
    std::string name, pushed, after, osName;
    bool bound = false;
    Thread t("a-rather-long-thread-name", [&] {
        inside = internal::runningThreadCount()->load();
        bound = internal::currentThreadOrNull() != nullptr;
        name = currentThreadName();
        {
            // The pushed name lasts as long as this object; at the end of the block the thread's
            // own name is current again.
            auto scope = pushThreadName("x");
            pushed = currentThreadName();
        }
        after = currentThreadName();
        osName = test::osThreadName();
    }, std::stop_source{});
    ASSERT_FALSE(t.start().failed());
    ASSERT_FALSE(t.join().failed());
    EXPECT_EQ(inside, before + 1);
    EXPECT_EQ(internal::runningThreadCount()->load(), before);
    EXPECT_TRUE(bound);
    EXPECT_EQ(name, "a-rather-long-thread-name");
    EXPECT_EQ(pushed, "x");
    EXPECT_EQ(after, "a-rather-long-thread-name");
    // Only the name given to the OS is cut: the full name has 25 bytes, and currentThreadName()
    // returned all of them above.
    EXPECT_EQ(osName, "a-rather-long-t") << "the OS keeps 15 bytes";
    EXPECT_NE(t.threadId(), 0u);
}

// What the installed setup did, and on which OS thread (a setup is a plain function).
std::atomic<pid_t> setUpOn{0};
// 0 means "not undone yet", since no thread has the id 0. Both variables are atomic because the
// started thread writes them and the test thread also uses them.
std::atomic<pid_t> undoneOn{0};

// The setup runs in the function itself, and the undoing runs when the returned Scope is
// destroyed.
Scope<> recordingSetup() noexcept {
    setUpOn = ::gettid();
    return Scope<>([] { undoneOn = ::gettid(); });
}

TEST(ThreadTest, InstalledSetupRunsOnTheThreadBeforeTheBodyAndIsUndoneAfterIt) {
    // The setup applies to threads in general and not to one object, so the former one is kept and
    // put back below.
    const internal::ThreadSetup former = internal::setThreadSetup(&recordingSetup);
    pid_t bodyOn = 0;
    bool setUpBefore = false;
    bool undoneBefore = true;
    Thread t("setup", [&] {
        bodyOn = ::gettid();
        // True only if the setup already ran, and ran on this same OS thread.
        setUpBefore = setUpOn == bodyOn;
        undoneBefore = undoneOn != 0;
    }, std::stop_source{});
    ASSERT_FALSE(t.start().failed());
    ASSERT_FALSE(t.join().failed());
    EXPECT_TRUE(setUpBefore);
    EXPECT_FALSE(undoneBefore);
    // By the time join returns the undoing has happened as well, on the thread that ran the body.
    EXPECT_EQ(undoneOn, bodyOn);

    // Without a setup the threads run as they are.
    EXPECT_EQ(internal::setThreadSetup(former), &recordingSetup);
    // Clears the id left by the first thread; otherwise the last check could not tell whether the
    // setup ran again.
    setUpOn = 0;
    Thread plain("plain", [] {}, std::stop_source{});
    ASSERT_FALSE(plain.start().failed());
    ASSERT_FALSE(plain.join().failed());
    EXPECT_EQ(setUpOn, 0);
}

TEST(ThreadTest, OsNameIsNotCutInsideAUtf8Character) {
    // 14 ASCII bytes then a two-byte character: the 15-byte cut would split it.
    std::string osName;
    // The z also ends the hex escape before it. A letter from a to f in its place would be read as
    // part of that escape.
    Thread t("abcdefghijklmn\xC3\xA9z", [&] {
        osName = test::osThreadName();
    }, std::stop_source{});
    ASSERT_FALSE(t.start().failed());
    ASSERT_FALSE(t.join().failed());
    EXPECT_EQ(osName, "abcdefghijklmn");
}

TEST(ThreadTest, UnboundThreadHasNoCurrentThread) {
    std::string name;
    // An address that is never dereferenced. It only has to differ from null, so that the check
    // proves the thread wrote its result.
    Thread* current = reinterpret_cast<Thread*>(1);
    std::thread([&] {
        name = currentThreadName();
        current = internal::currentThreadOrNull();
    }).join();
    // Asking for the name works without a binding and gives this fallback, unlike stopRequested(),
    // which is fatal there.
    EXPECT_EQ(name, "Unknown");
    EXPECT_EQ(current, nullptr);
}

TEST(ThreadTest, StopQueriesWithoutABindingAreFatal) {
    // A plain std::thread has no binding, so the query ends the process. The death test runs it in
    // a child and matches the text against its error output.
    EXPECT_DEATH(std::thread([] { (void)stopRequested(); }).join(),
                 "Failed to evaluate currentThr Attempt to get current thread, but no current thread set in TLS");
}

/// Exits 0 when a bound thread sees the global stop while its own token stays clear.
[[noreturn]] void runGlobalStopCheck() {
    std::latch entered(1);
    std::promise<void> stopped;
    auto stoppedF = stopped.get_future();
    bool seen = false;
    // Starts as true, the failing value, so that success requires the body to have read a clear
    // token.
    bool ownToken = true;
    Thread* self = nullptr;
    Thread t("g", [&] {
        entered.count_down();
        stoppedF.wait();
        seen = stopRequested();
        ownToken = self->stopToken().stop_requested();
    }, std::stop_source{});
    self = &t;
    if (t.start().failed()) std::_Exit(2);
    entered.wait();
    // Made after the body was entered and before it is let on, so the body queries the stop only
    // once the request is in place.
    globalStopSource().request_stop();
    stopped.set_value();
    if (t.join().failed()) std::_Exit(3);
    // Exit code 1 means a wrong finding, while 2 and 3 mean that start or join failed.
    std::_Exit(seen && !ownToken ? 0 : 1);
}

TEST(ThreadTest, GlobalStopIsSeenByEveryBoundThread) {
    // Run in a child so that the process-wide stop does not leak into other tests.
    EXPECT_EXIT(runGlobalStopCheck(), testing::ExitedWithCode(0), "");
}

TEST(ThreadTest, JoinFromTheBodyIsRefused) {
    std::promise<Error> fromBody;
    auto result = fromBody.get_future();
    Thread* self = nullptr;
    std::latch ready(1);
    Thread t("selfjoin", [&] {
        // Holds the body until start has returned, so that the join is tried on a completely
        // started thread.
        ready.wait();
        fromBody.set_value(self->join());
    }, std::stop_source{});
    self = &t;
    ASSERT_FALSE(t.start().failed());
    ready.count_down();
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    // std::thread refuses with a std::system_error, whose errno the Error keeps.
    EXPECT_EQ(result.get().code(), std::error_code(EDEADLK, std::system_category()));
    // The refused join leaves the thread joinable, and as the body handled that error itself, the
    // outcome here is a success.
    EXPECT_FALSE(t.join().failed());
}

TEST(ThreadTest, BodyMayDestroyItsOwnThread) {
    std::promise<void> done;
    auto doneF = done.get_future();
    const auto before = internal::runningThreadCount()->load();
    std::unique_ptr<Thread> owner;
    std::latch ready(1);
    owner = std::make_unique<Thread>("selfdestroy", [&] {
        ready.wait();
        // The destructor runs on the very thread it would otherwise wait for. The promise is set
        // afterwards to show that the body can still go on.
        owner.reset();
        done.set_value();
    }, std::stop_source{});
    ASSERT_FALSE(owner->start().failed());
    // Only after start has returned may the body destroy the object; earlier, start could still be
    // working on it.
    ready.count_down();
    ASSERT_TRUE(waitFor(doneF));
    // The detached OS thread finishes its bookkeeping on its own.
    while (internal::runningThreadCount()->load() != before) std::this_thread::yield();
}

TEST(ThreadTest, DestroyingARunningThreadStopsAndWaits) {
    std::atomic<bool> returned{false};
    std::latch entered(1);
    {
        auto t = startThread("d", [&] {
            entered.count_down();
            while (!stopRequested()) std::this_thread::yield();
            returned = true;
        }, std::stop_source{});
        ASSERT_TRUE(t.hasValue());
        // Makes sure the body is running when the block ends, so the destructor really has
        // something to stop and wait for.
        entered.wait();
    }
    // The body sets this as its last step, so it is reliably true only if the destructor waited
    // for the body to finish.
    EXPECT_TRUE(returned.load());
}

TEST(ThreadTest, MainThreadIsBoundToMain) {
    EXPECT_EQ(internal::currentThreadOrNull(), internal::mainThread());
    EXPECT_EQ(internal::mainThread()->name(), "Main");
    // Holds only as long as no test in this process has triggered the global stop.
    EXPECT_FALSE(stopRequested());
}

TEST(ThreadTest, MockedThreadIsCurrentUntilDestroyedThenThePreviousOneIs) {
    Thread* during = nullptr;
    Thread* afterwards = nullptr;
    std::string name;
    Thread* outer = nullptr;
    Thread t("outer", [&] {
        outer = internal::currentThreadOrNull();
        {
            std::stop_source source;
            // Takes over as the current thread within a body that is already bound. Its
            // destruction brings back the earlier binding, which bindExternalThread() below does
            // not do.
            MockedThread mocked("mocked", source);
            during = internal::currentThreadOrNull();
            name = currentThreadName();
        }
        afterwards = internal::currentThreadOrNull();
    }, std::stop_source{});
    ASSERT_FALSE(t.start().failed());
    ASSERT_FALSE(t.join().failed());
    EXPECT_EQ(outer, &t);
    EXPECT_NE(during, &t);
    EXPECT_EQ(name, "mocked");
    EXPECT_EQ(afterwards, &t);
}

TEST(ThreadTest, BindingForeignThreads) {
    bool mainOnMain = isMainThread();
    std::string nested;
    Thread* afterNested = reinterpret_cast<Thread*>(1);
    Thread* afterBind = reinterpret_cast<Thread*>(1);
    std::string externalName;
    bool mainElsewhere = true;
    std::thread([&] {
        Thread t1("t1", std::source_location::current());
        Thread t2("t2", std::source_location::current());
        {
            auto s1 = bindExternalThread(t1);
            {
                auto s2 = bindExternalThread(t2);
                nested = internal::getCurrentThread().name();
                mainElsewhere = isMainThread();
            }
            // The end of the inner scope cleared the binding instead of going back to t1, although
            // s1 is still alive here.
            afterNested = internal::currentThreadOrNull();
        }
        {
            // Binds the thread without a Thread from the caller; the name it gets contains the
            // name of the test.
            auto scope = bindExternal();
            externalName = currentThreadName();
            auto inner = bindExternal(); // already bound: does nothing
        }
        afterBind = internal::currentThreadOrNull();
    }).join();
    EXPECT_TRUE(mainOnMain);
    EXPECT_FALSE(mainElsewhere);
    EXPECT_EQ(nested, "t2");
    EXPECT_EQ(afterNested, nullptr) << "the earlier binding is not restored";
    EXPECT_NE(externalName.find("BindingForeignThreads"), std::string::npos) << externalName;
    EXPECT_EQ(afterBind, nullptr);
}

// Each case requests some of the stops and then asks once from inside two nested scopes. A stop of
// the outer scope alone is not seen, while one of the inner scope or of the thread itself is.
TEST(StopScopeTest, OnlyTheInnermostScopeAndTheThreadItselfCount) {
    struct Case {
        const char* what;
        bool stopOuter, stopInner, stopThread, viaPushedName;
        bool expected;
    };
    const Case cases[] = {
        {"nothing", false, false, false, false, false},
        {"outer scope only", true, false, false, false, false},
        {"inner scope", false, true, false, false, true},
        {"the thread's own source", false, false, true, false, true},
        {"inner scope under a pushed name", false, true, false, true, true},
    };
    for (const Case& c : cases) {
        std::stop_source outer, inner;
        std::promise<bool> seen;
        std::promise<std::string> name;
        std::latch ready(1);
        Thread t("scoped", [&] {
            const auto a = pushStopScope(outer.get_token(), "outer");
            const auto b = pushStopScope(inner.get_token(), "inner");
            // Optional, so that the pushed name exists only in the cases that ask for it and still
            // lasts until the body ends.
            std::optional<Scope<>> n;
            if (c.viaPushedName) n.emplace(pushThreadName("named"));
            // Keeps the query back until the test has made the requests of this case.
            ready.wait();
            name.set_value(currentThreadName());
            seen.set_value(stopRequested());
        }, {});
        ASSERT_FALSE(t.start().failed());
        if (c.stopOuter) outer.request_stop();
        if (c.stopInner) inner.request_stop();
        // Has to follow start, which replaces the thread's stop source.
        if (c.stopThread) t.requestStop();
        ready.count_down();
        EXPECT_EQ(seen.get_future().get(), c.expected) << c.what;
        // A stop scope also sets the current name. A name pushed on top hides that name but not
        // the scope's stop, as the last case shows.
        EXPECT_EQ(name.get_future().get(), c.viaPushedName ? "named" : "inner") << c.what;
        EXPECT_FALSE(t.join().failed());
    }
}

TEST(StopScopeTest, CurrentTokenFollowsTheScopesAndTheGlobalStopCanBeIgnored) {
    EXPECT_EXIT(
        {
            bool ok = true;
            Thread t("g", [&] {
                std::stop_source work;
                {
                    const auto s = pushStopScope(work.get_token(), "w");
                    work.request_stop();
                    ok = ok && currentStopToken().stop_requested();
                }
                // With the scope gone the token is the thread's own again, so the request made on
                // the inner source no longer counts.
                ok = ok && !currentStopToken().stop_requested();
                globalStopSource().request_stop();
                // The plain query includes the global stop; the variant that ignores it shows that
                // the thread itself was not asked to stop.
                ok = ok && stopRequested() && !stopRequested(internal::IgnoreGlobalStop{});
            }, {});
            if (t.start().failed() || t.join().failed()) std::_Exit(2);
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(StopScopeTest, SleepForIsNotShortenedByAStop) {
    sleepFor(time::Duration(0ms));
    std::stop_source source;
    source.request_stop();
    Thread t("sleeper", [] {
        const auto start = std::chrono::steady_clock::now();
        sleepFor(time::Duration(30ms));
        // The exception becomes the result of join, so waking early fails the last check of the
        // test.
        if (std::chrono::steady_clock::now() - start < 30ms) throw std::runtime_error("woke early");
    }, {});
    ASSERT_FALSE(t.start().failed());
    // May arrive before or during the sleep; in both cases the full 30 ms have to pass.
    t.requestStop();
    EXPECT_FALSE(t.join().failed());
}

} // namespace
} // namespace quarn::async
