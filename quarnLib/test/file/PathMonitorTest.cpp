/*
 * Drives PathMonitor with real file operations in temporary folders and checks what its callback
 * receives. The callback runs on the monitor's own thread, so Recorder stores each change under a
 * mutex and wakes the test thread, which waits for a given path and action with a time limit.
 * Tests create the state used by the callback before the monitor, so that the monitor is destroyed
 * first. Besides the reported changes, the tests cover refused starts, thread names, throwing
 * callbacks, queue overflow, stopping and destruction under load, and a comparison with
 * inotifywait.
 */
#include "quarnLib/file/PathMonitor.h"
#include "quarnLib/test/support/OsThreadName.h"

#include "quarnLib/async/currentThread.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/TempFolder.h"
#include "quarnLib/test/support/fileContents.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using quarn::test::IsOk;
namespace fs = std::filesystem;
using quarn::Error;
using quarn::file::Path;
using quarn::file::PathMonitor;
using Action = quarn::file::PathMonitorAction;
using namespace std::chrono_literals;

// An upper limit for a wait, not a delay: waits end as soon as their condition holds, so the full
// time is spent only when something is missing.
constexpr auto generousWait = 20s;

/// The test's own folder as plain text, the form the monitor reports paths in.
class MonitorTempDir {
public:
    MonitorTempDir() {
        // Throws because gtest's fatal assertions return from the function and cannot be used in a
        // constructor.
        if (!folder_.ok()) throw std::runtime_error("mkdtemp failed");
    }
    const std::string& path() const { return path_; }
    // Joins plain text without normalising, as results are compared character by character with
    // reported paths. An empty rel gives the folder with a trailing slash, which the load test
    // relies on.
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    // Must stay declared before path_, whose initialiser reads it; members are initialised in
    // declaration order.
    quarn::test::TempFolder folder_{{}, "ferrow-monitor"};
    std::string path_ = folder_.path().native();
};

void touch(const std::string& path) {
    // Without O_TRUNC and without a write, a new file causes a create and a writer's close but no
    // modification. Touching an existing file causes no create, so tests waiting for Add need a
    // fresh name.
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
}

void append(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::app);
    // The stream writes its buffer and closes the file when the function returns, giving a
    // modification followed by a writer's close.
    out << text;
}

struct Change {
    std::string path;
    Action action;
    // Name of the thread the callback ran on, taken inside the callback.
    std::string thread;
};

/// Keeps every change and lets the test wait for one.
class Recorder {
public:
    PathMonitor::Callback callback() {
        // The returned function holds a bare pointer to this recorder, so the recorder must
        // outlive any delivery by the monitor that was given it.
        return [this](const Path& path, Action action) { add(path, action); };
    }
    void add(const Path& path, Action action) {
        {
            const std::lock_guard g(m_);
            changes_.push_back({path.toGenericUtf8(), action, quarn::async::currentThreadName()});
        }
        // Notifies after the lock is released, so the woken test thread does not run straight into
        // a held mutex.
        cv_.notify_all();
    }
    /// Waits (bounded) for a change of `path` with `action`.
    bool waitFor(const std::string& path, Action action) {
        std::unique_lock l(m_);
        // The predicate searches everything recorded so far, so a change delivered before this
        // call counts as well. Waiting for a repeated event therefore needs a new path; otherwise
        // the old entry satisfies the wait at once.
        return cv_.wait_for(l, generousWait, [&] { return indexOf(path, action) >= 0; });
    }
    std::vector<Change> changes() const {
        const std::lock_guard g(m_);
        // Returns a copy made under the lock, which the caller can walk through while the monitor
        // keeps adding changes.
        return changes_;
    }

private:
    // The caller must hold m_. Gives the position of the first match, or -1 when there is none.
    long indexOf(const std::string& path, Action action) const {
        const auto it = std::find_if(changes_.begin(), changes_.end(),
                                     [&](const Change& c) { return c.path == path && c.action == action; });
        return it == changes_.end() ? -1 : it - changes_.begin();
    }

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<Change> changes_;
};

bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + generousWait;
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    // Asks once more after the deadline, so a condition that became true during the last sleep
    // still counts.
    return done();
}

std::string describe(const std::vector<Change>& changes) {
    std::string out;
    for (const auto& c : changes) out += c.path + " " + quarn::toString(c.action) + "\n";
    return out;
}

TEST(PathMonitorAction, NamesStartAtOne) {
    // 0 and 7 lie just outside the named values and must give an empty string rather than fail.
    const struct {
        int value;
        const char* name;
    } cases[] = {{0, ""}, {1, "Add"}, {2, "Delete"}, {3, "Modified"}, {4, "Moved"}, {5, "Closed"},
                  {6, "Overflow"}, {7, ""}};
    for (const auto& c : cases) EXPECT_EQ(quarn::toString(static_cast<Action>(c.value)), c.name) << c.value;
}

TEST(PathMonitor, StartRefusesWhatIsMissingAndRunsOnlyOnce) {
    MonitorTempDir dir;
    Recorder recorder;
    PathMonitor monitor("svc");

    // Neither path nor callback is given, and the error names the path: that is checked first.
    Error e = monitor.start();
    EXPECT_TRUE(e.is(quarn::error::Code::InvalidParam));
    EXPECT_EQ(e.message(), "No path provided");

    // This start fails for want of a callback, yet it stores the path. The next start passes
    // nullopt and watches that same folder.
    e = monitor.start(Path(dir.path()));
    EXPECT_TRUE(e.is(quarn::error::Code::InvalidParam));
    EXPECT_EQ(e.message(), "No callback provided");

    // The path given before is kept.
    ASSERT_THAT(monitor.start(std::nullopt, recorder.callback()), IsOk());
    touch(dir / "first");
    EXPECT_TRUE(recorder.waitFor(dir / "first", Action::Add));

    // A refused second start must not disturb the running watch, which the file touched next
    // confirms.
    e = monitor.start(Path(dir.path()), recorder.callback());
    EXPECT_TRUE(e.is(quarn::error::Code::InvalidParam));
    EXPECT_EQ(e.message(), "Path monitor already started");
    touch(dir / "second");
    EXPECT_TRUE(recorder.waitFor(dir / "second", Action::Add));
}

TEST(PathMonitor, FolderThatCannotBeWatchedIsAnError) {
    MonitorTempDir dir;
    touch(dir / "plain");
    for (const std::string& bad : {dir / "missing", dir / "plain", std::string()}) {
        Recorder recorder;
        PathMonitor monitor("svc");
        const Error e = monitor.start(Path(bad), recorder.callback());
        ASSERT_TRUE(e.failed()) << bad;
        // For the empty path just the failure is checked, not its message.
        if (!bad.empty()) {
            EXPECT_EQ(e.message(), "Failed to watch " + bad);
        }
        // A failed start may be retried with a folder that exists.
        ASSERT_FALSE(monitor.start(Path(dir.path())).failed()) << bad;
        touch(dir / "after");
        EXPECT_TRUE(recorder.waitFor(dir / "after", Action::Add)) << bad;
        // The folder is shared by all three rounds. Without this removal the next touch would find
        // the file present and cause no Add.
        fs::remove(dir / "after");
    }
}

struct ChangeCase {
    const char* name;
    // Runs before the monitor starts, so what it creates must not show up as a change.
    std::function<void(const MonitorTempDir& root, const MonitorTempDir& outside)> before;
    /// Each step runs once everything the step before caused has been reported.
    std::vector<std::function<void(const MonitorTempDir& root, const MonitorTempDir& outside)>> steps;
    /// Relative to the watched folder; must be reported in this order.
    std::vector<std::pair<std::string, Action>> expected;
    /// Relative to the watched folder; must not be reported at all.
    std::vector<std::pair<std::string, Action>> forbidden;
};

using Dir = const MonitorTempDir&;
const auto nothing = [](Dir, Dir) {};

TEST(PathMonitor, ReportsChangesWithTheirFullPath) {
    // Kernel watches belong to a folder itself, not to its name. After a rename the monitor must
    // therefore report x/e/f instead of d/e/f, and after a move out of the tree it must drop the
    // watch, or sub/f would still be reported. In the first case touch writes no bytes, hence the
    // forbidden Modified.
    const ChangeCase cases[] = {
        {"create in root", nothing, {[](Dir r, Dir) { touch(r / "f"); }}, {{"f", Action::Add}, {"f", Action::Closed}},
         {{"f", Action::Modified}}},
        {"create in subfolder", [](Dir r, Dir) { fs::create_directory(r / "sub"); },
         {[](Dir r, Dir) { touch(r / "sub/f"); }}, {{"sub/f", Action::Add}}, {}},
        {"write, then the writer's close", [](Dir r, Dir) { touch(r / "f"); },
         {[](Dir r, Dir) { append(r / "f", "x"); }}, {{"f", Action::Modified}, {"f", Action::Closed}},
         {{"f", Action::Add}}},
        {"delete", [](Dir r, Dir) { touch(r / "f"); }, {[](Dir r, Dir) { fs::remove(r / "f"); }},
         {{"f", Action::Delete}}, {}},
        {"rename gives the new name only", [](Dir r, Dir) { touch(r / "a"); },
         {[](Dir r, Dir) { fs::rename(r / "a", r / "b"); }}, {{"b", Action::Moved}},
         {{"a", Action::Moved}, {"a", Action::Delete}}},
        {"move out of the tree", [](Dir r, Dir) { touch(r / "f"); },
         {[](Dir r, Dir o) { fs::rename(r / "f", o / "f"); }}, {{"f", Action::Delete}}, {}},
        {"move into the tree", [](Dir, Dir o) { touch(o / "f"); }, {[](Dir r, Dir o) { fs::rename(o / "f", r / "g"); }},
         {{"g", Action::Moved}}, {}},
        {"new nested folders", nothing,
         {[](Dir r, Dir) {
              // The folders and the file are made in one go, so a/b/f may exist before its folder
              // is watched. It must be reported all the same; a/b/g in the next step then proves
              // that the new folder has a watch.
              fs::create_directories(r / "a/b");
              touch(r / "a/b/f");
          },
          [](Dir r, Dir) { touch(r / "a/b/g"); }},
         {{"a", Action::Add}, {"a/b", Action::Add}, {"a/b/f", Action::Add}, {"a/b/g", Action::Add}}, {}},
        {"folder renamed inside the tree keeps reporting",
         [](Dir r, Dir) { fs::create_directories(r / "d/e"); },
         {[](Dir r, Dir) { fs::rename(r / "d", r / "x"); }, [](Dir r, Dir) { touch(r / "x/e/f"); }},
         {{"x", Action::Moved}, {"x/e/f", Action::Add}}, {{"d/e/f", Action::Add}}},
        {"folder moved in is watched and its entries reported",
         [](Dir, Dir o) {
             // Made outside the watched tree, these entries cause no events there. After the move
             // the monitor has to find them by listing the folder, so they arrive as Add while the
             // moved folder itself arrives as Moved.
             fs::create_directories(o / "d/e");
             touch(o / "d/e/old");
         },
         {[](Dir r, Dir o) { fs::rename(o / "d", r / "d"); }, [](Dir r, Dir) { touch(r / "d/e/new"); }},
         {{"d", Action::Moved}, {"d/e", Action::Add}, {"d/e/old", Action::Add}, {"d/e/new", Action::Add}}, {}},
        {"folder moved out is no longer watched", [](Dir r, Dir) { fs::create_directory(r / "sub"); },
         {[](Dir r, Dir o) { fs::rename(r / "sub", o / "sub"); }, [](Dir, Dir o) { touch(o / "sub/f"); }},
         {{"sub", Action::Delete}}, {{"sub/f", Action::Add}}},
        {"links are not followed", [](Dir r, Dir o) { fs::create_directory_symlink(o.path(), r / "link"); },
         {[](Dir, Dir o) { touch(o / "f"); }}, {}, {{"link/f", Action::Add}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh folders per case, so names such as f and sub can be reused without leftovers.
        MonitorTempDir root, outside;
        c.before(root, outside);
        Recorder recorder;
        PathMonitor monitor("cases");
        ASSERT_THAT(monitor.start(Path(root.path()), recorder.callback()), IsOk());
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            c.steps[i](root, outside);
            // The kernel keeps one queue per monitor: once the sentinel is reported,
            // everything the step caused has been reported too.
            const std::string sentinel = root / ("sentinel" + std::to_string(i));
            touch(sentinel);
            // The number in the name matters: waitFor searches the whole history, so a reused
            // sentinel would match the earlier step. Forbidden changes can be judged afterwards
            // without a fixed delay.
            ASSERT_TRUE(recorder.waitFor(sentinel, Action::Add));
        }
        const auto changes = recorder.changes();
        auto next = changes.begin();
        for (const auto& [rel, action] : c.expected) {
            // Each search starts at the change found before it. Other changes may lie in between,
            // such as a close or a sentinel, but an expected change that came too early is not
            // found.
            next = std::find_if(next, changes.end(),
                                [&](const Change& ch) { return ch.path == root / rel && ch.action == action; });
            ASSERT_NE(next, changes.end()) << rel << " " << quarn::toString(action) << " missing in\n"
                                           << describe(changes);
        }
        // Searched over the whole record, because a forbidden change is wrong wherever it appears.
        for (const auto& [rel, action] : c.forbidden) {
            EXPECT_EQ(std::count_if(changes.begin(), changes.end(),
                                    [&](const Change& ch) { return ch.path == root / rel && ch.action == action; }),
                      0)
                << rel << " " << quarn::toString(action) << " in\n"
                << describe(changes);
        }
        for (const auto& ch : changes) EXPECT_EQ(ch.thread, "Pathmonitor-cases") << ch.path;
    }
}

TEST(PathMonitor, CallbackRunsOnTheNamedThread) {
    MonitorTempDir dir;
    std::mutex m;
    std::condition_variable cv;
    std::string libraryName, osName;
    PathMonitor monitor("dicom-dir");
    EXPECT_EQ(monitor.threadName(), "Pathmonitor-dicom-dir");
    ASSERT_FALSE(monitor
                     .start(Path(dir.path()),
                            [&](const Path&, Action) {
                                // The system's name for the thread has to be read here, on the
                                // thread itself, and is handed over under the mutex together with
                                // the library's name.
                                const std::string ownName = quarn::test::osThreadName();
                                {
                                    const std::lock_guard g(m);
                                    libraryName = quarn::async::currentThreadName();
                                    osName = ownName;
                                }
                                cv.notify_all();
                            })
                     .failed());
    touch(dir / "f");
    // Declared after the monitor, so it is released before the monitor is destroyed. A callback
    // still waiting for m can then finish instead of holding up the destruction.
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, generousWait, [&] { return !libraryName.empty(); }));
    EXPECT_EQ(libraryName, "Pathmonitor-dicom-dir");
    // Linux keeps at most 15 characters of a thread name, so the 21 characters of
    // Pathmonitor-dicom-dir are cut to Pathmonitor-dic. The library's own name stays complete.
    EXPECT_EQ(osName, "Pathmonitor-dic");
}

// Exit status 2 means the start failed, 3 that no change arrived before the stop, 4 that another
// path was reported after it. The check compares paths instead of counting changes, because the
// close of the first file may still be delivered around the stop.
TEST(PathMonitor, NothingIsDeliveredAfterTheGlobalStop) {
    // The global stop cannot be withdrawn: checked in a child process, which
    // removes its folder itself as it ends without running destructors.
    EXPECT_EXIT(
        {
            MonitorTempDir dir;
            const auto leave = [&](int status) {
                // The error code overload keeps a failed removal from throwing, so the chosen exit
                // status is still returned.
                std::error_code ec;
                fs::remove_all(dir.path(), ec);
                std::_Exit(status);
            };
            Recorder recorder;
            PathMonitor monitor("stopping");
            if (monitor.start(Path(dir.path()), recorder.callback()).failed()) leave(2);
            touch(dir / "before");
            if (!recorder.waitFor(dir / "before", Action::Add)) leave(3);
            quarn::async::globalStopSource().request_stop();
            touch(dir / "after");
            touch(dir / "marker");
            std::this_thread::sleep_for(200ms);
            for (const Change& c : recorder.changes())
                if (c.path != dir / "before") leave(4);
            leave(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(PathMonitor, CallbackThatThrowsIsLoggedAndDeliveryGoesOn) {
    quarn::test::ScopedCapture capture;
    // Set after the capture begins and before the monitor starts, so that the records of the start
    // and of each detected change are there to check.
    quarn::log::setLevel(quarn::log::Level::Debug);
    quarn::log::setTopic(quarn::log::Topic::PathMonitor, true);
    MonitorTempDir dir;
    Recorder recorder;
    PathMonitor monitor("svc");
    ASSERT_FALSE(monitor
                     .start(Path(dir.path()),
                            [&](const Path& path, Action action) {
                                const auto name = path.filename().toGenericUtf8();
                                // Throws on Add alone, so the later close of the same file can
                                // reach the recorder and show that a throw costs just that one
                                // delivery.
                                if (name == "std" && action == Action::Add) throw std::runtime_error("boom");
                                // An int is not derived from std::exception and tests the path for
                                // exceptions of unknown type.
                                if (name == "other" && action == Action::Add) throw 7;
                                recorder.add(path, action);
                            })
                     .failed());
    touch(dir / "std");
    touch(dir / "other");
    touch(dir / "good");
    ASSERT_TRUE(recorder.waitFor(dir / "good", Action::Add));
    EXPECT_TRUE(recorder.waitFor(dir / "std", Action::Closed));

    std::vector<std::string> errors, topicLines;
    for (const auto& r : capture.records()) {
        if (r.level == quarn::log::Level::Error) errors.push_back(r.message);
        if (r.topic == quarn::log::Topic::PathMonitor) topicLines.push_back(r.message);
    }
    // Compared as a whole: exactly two errors, in the order in which the files were created.
    EXPECT_EQ(errors, (std::vector<std::string>{"Callback threw boom", "Callback threw an exception of unknown type"}));
    // The change of std is logged although its callback threw. These lines need only be present;
    // other lines under the topic are allowed.
    const std::vector<std::string> expectedLines = {"Starting watch " + dir.path(),
                                                    "Detected change " + dir.path() + " std Add",
                                                    "Detected change " + dir.path() + " good Add"};
    for (const auto& line : expectedLines)
        EXPECT_NE(std::find(topicLines.begin(), topicLines.end(), line), topicLines.end()) << line;
}

TEST(PathMonitor, NoCallbackAfterDestructionUnderLoad) {
    MonitorTempDir dir;
    fs::create_directory(dir / "sub");
    std::atomic<bool> destroyed{false};
    std::atomic<int> late{0};
    auto recorder = std::make_unique<Recorder>();
    auto monitor = std::make_unique<PathMonitor>("load");
    ASSERT_FALSE(monitor
                     ->start(Path(dir.path()),
                             [&, rec = recorder.get()](const Path& path, Action action) {
                                 // Counts calls made after the monitor's destructor has returned.
                                 // Counting rather than asserting keeps the check on the test
                                 // thread, after the writer has ended.
                                 if (destroyed.load()) late.fetch_add(1);
                                 rec->add(path, action);
                             })
                     .failed());
    std::atomic<bool> stopWriting{false};
    std::atomic<int> written{0};
    std::thread writer([&] {
        for (int i = 0; !stopWriting.load(); ++i) {
            // Even numbers go to the root and odd ones to sub. The 500 names come round again and
            // again, and every third pass removes its file, so creates, closes and deletes keep
            // coming in both folders.
            const std::string name = (i % 2 ? dir / "sub/" : dir / "") + "f" + std::to_string(i % 500);
            touch(name);
            if (i % 3 == 0) fs::remove(name);
            written.fetch_add(1);
        }
    });
    ASSERT_TRUE(recorder->waitFor(dir / "f0", Action::Add));
    // The order matters: the destructor has to return before the flag is set, or a call it is
    // still waiting for would count as late. The recorder goes last because the callback writes to
    // it.
    monitor.reset();
    destroyed.store(true);
    recorder.reset(); // what the callback used is gone now
    // The writer goes on for 2000 more files after the destruction, four rounds of the 500 names,
    // so a leftover delivery would have plenty of events to show itself.
    const int target = written.load() + 2000;
    while (written.load() < target) std::this_thread::yield();
    stopWriting.store(true);
    writer.join();
    EXPECT_EQ(late.load(), 0);
}

TEST(PathMonitor, QueueOverflowIsLoggedAndDeliveryResumes) {
    long maxQueued = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> maxQueued;
    // The value stays 0 when the file cannot be read. A very large limit is skipped as well, since
    // the test creates one file per queue entry.
    if (maxQueued <= 0 || maxQueued > 100000) GTEST_SKIP() << "max_queued_events is " << maxQueued;
    quarn::test::ScopedCapture capture;
    quarn::log::setLevel(quarn::log::Level::Debug);
    MonitorTempDir dir;
    std::mutex m;
    std::condition_variable cv;
    bool blocked = false, released = false;
    Recorder recorder;
    PathMonitor monitor("overflow");
    ASSERT_FALSE(monitor
                     .start(Path(dir.path()),
                            [&](const Path& path, Action action) {
                                std::unique_lock l(m);
                                blocked = true;
                                cv.notify_all();
                                // Holds the monitor's thread inside the first callback, so the
                                // kernel queue fills up unread. Once released is set the condition
                                // holds at once, and later callbacks pass straight through.
                                cv.wait(l, [&] { return released; });
                                l.unlock();
                                recorder.add(path, action);
                            })
                     .failed());
    const auto release = [&] {
        {
            const std::lock_guard g(m);
            released = true;
        }
        cv.notify_all();
    };
    // A guard that releases the callback on every way out, including a failed assertion. It is
    // declared after the monitor and so runs first; otherwise the monitor's destructor could wait
    // for a callback that is still blocked. The pointer merely has to be non-null for the deleter
    // to run, and nothing is deleted.
    std::unique_ptr<void, std::function<void(void*)>> releaseAtEnd(&monitor, [&](void*) { release(); });
    touch(dir / "first");
    {
        std::unique_lock l(m);
        // The flood may start only once the callback is blocked, or the monitor would empty the
        // queue while it fills.
        ASSERT_TRUE(cv.wait_for(l, generousWait, [&] { return blocked; }));
    }
    // Each file gives a create and a close; more than the kernel queue holds.
    for (long i = 0; i < maxQueued; ++i) touch(dir / ("f" + std::to_string(i)));
    release();
    const auto deadline = std::chrono::steady_clock::now() + generousWait;
    bool logged = false;
    // The record is written on the monitor's thread at some point after the release, so the
    // captured log is polled until it appears or time runs out.
    while (!logged && std::chrono::steady_clock::now() < deadline) {
        for (const auto& r : capture.records())
            logged = logged || (r.level == quarn::log::Level::Warn &&
                                r.message == "Change queue overflow, changes were lost below " + dir.path());
        if (!logged) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(logged);
    // The overflow reaches the callback with the watched folder.
    EXPECT_TRUE(recorder.waitFor(dir.path(), Action::Overflow));
    // A new file after the overflow shows that the watch is still in place and that later changes
    // arrive normally.
    touch(dir / "after");
    EXPECT_TRUE(recorder.waitFor(dir / "after", Action::Add));
}

/// The changes inotifywait -m -r reports, in the monitor's actions: the new
/// name of a move (its old name is not reported), a writer's close apart from
/// its writes, and nothing for opens, reads and attribute changes.
std::vector<std::pair<std::string, Action>> inotifywaitChanges(const std::string& output) {
    std::vector<std::pair<std::string, Action>> out;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // Splits at the last bar, because a path may contain one while the event list does not.
        // Lines without a bar are skipped.
        const auto bar = line.rfind('|');
        if (bar == std::string::npos) continue;
        const std::string path = line.substr(0, bar);
        // Commas at both ends let has match whole names: CREATE,ISDIR becomes ,CREATE,ISDIR, and
        // is found as CREATE, while DELETE_SELF does not pass for DELETE.
        const std::string events = "," + line.substr(bar + 1) + ",";
        const auto has = [&](const char* e) { return events.find("," + std::string(e) + ",") != std::string::npos; };
        if (has("CREATE")) out.emplace_back(path, Action::Add);
        if (has("DELETE")) out.emplace_back(path, Action::Delete);
        if (has("MODIFY")) out.emplace_back(path, Action::Modified);
        if (has("CLOSE_WRITE")) out.emplace_back(path, Action::Closed);
        if (has("MOVED_TO")) out.emplace_back(path, Action::Moved);
    }
    return out;
}

// What the monitor reports against inotifywait watching the same folder while
// cp, mv, mkdir and rsync work in it.
TEST(PathMonitor, ReportsWhatInotifywaitReports) {
    if (std::system("command -v inotifywait >/dev/null && command -v rsync >/dev/null") != 0)
        GTEST_SKIP() << "needs inotifywait and rsync";
    // The output, error and pid files lie in the second folder, since writing them inside the
    // watched one would cause changes of its own.
    MonitorTempDir dir, outside;
    // rsync writes into folders that are watched already; new folders are mkdir's case.
    fs::create_directories(dir / "r/s");
    Recorder recorder;
    PathMonitor monitor("compare");
    ASSERT_THAT(monitor.start(Path(dir.path()), recorder.callback()), IsOk());
    const std::string out = outside / "inotifywait.out", err = outside / "inotifywait.err";
    const std::string pidFile = outside / "inotifywait.pid";
    ASSERT_EQ(std::system(("inotifywait -m -r -q --format '%w%f|%e' " + dir.path() + " >" + out + " 2>" + err +
                           " & echo $! >" + pidFile)
                              .c_str()),
              0);
    // -q drops "Watches established": wait until a probe is seen instead.
    const auto readAll = [](const std::string& p) { return quarn::test::readFile(p); };
    const auto until = std::chrono::steady_clock::now() + generousWait;
    // A file touched before inotifywait has its watches goes unseen, so new probes are made until
    // one shows up in its output.
    for (int i = 0; readAll(out).find("probe") == std::string::npos && std::chrono::steady_clock::now() < until; ++i) {
        touch(dir / ("probe" + std::to_string(i)));
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_NE(readAll(out).find("probe"), std::string::npos) << readAll(err);
    // set -e turns any failing command into a non-zero status for the assertion below. The script
    // is passed to bash in single quotes, so it must not contain one. rsync writes each file under
    // a temporary name and renames it, which is why r/two is expected as Moved.
    const std::string script = "set -e; cd " + outside.path() +
                               "; echo data > src; cp src " + dir.path() + "/copied"
                               "; echo moved > mv; mv mv " + dir.path() + "/moved"
                               "; (cd " + dir.path() + " && mkdir -p a/b && touch a/b/f)"
                               "; mkdir -p r/s; echo one > r/s/one; echo two > r/two; rsync -a r/ " + dir.path() + "/r/"
                               "; mv " + dir.path() + "/copied " + dir.path() + "/renamed";
    ASSERT_EQ(std::system(("bash -c '" + script + "'").c_str()), 0);
    touch(dir / "sentinel");
    ASSERT_TRUE(recorder.waitFor(dir / "sentinel", Action::Closed));
    // Both observers have a queue and a delay of their own, so each must have seen the close, the
    // last event of the sentinel, before inotifywait is ended and the results are compared.
    ASSERT_TRUE(eventually([&] { return readAll(out).find(dir / "sentinel|CLOSE_WRITE") != std::string::npos; }));
    ASSERT_EQ(std::system(("kill $(cat " + pidFile + ")").c_str()), 0);

    // Sets drop order and repeats. The kernel may merge identical events in a row, so the number
    // of modifications can differ between the two.
    std::set<std::pair<std::string, Action>> theirs, ours;
    for (const auto& c : inotifywaitChanges(readAll(out))) theirs.insert(c);
    for (const auto& c : recorder.changes()) ours.insert({c.path, c.action});
    // Entries made in a new folder before its watch existed: the monitor reports
    // them as Add when it watches the folder, and inotifywait may or may not have
    // seen their own changes. Everything else must match.
    const auto addedByOurScan = [&](const std::string& p) { return ours.contains({p, Action::Add}); };
    for (const auto& [path, action] : theirs) {
        if (path.find("/probe") != std::string::npos) continue;
        // A change seen just by inotifywait is accepted if it is not an Add and the monitor
        // reported an Add for that path. For a/b/f a lacking Closed is fine, whereas a lacking Add
        // is a failure.
        if (!ours.contains({path, action}) && !(action != Action::Add && addedByOurScan(path)))
            ADD_FAILURE() << "missing " << path << " " << quarn::toString(action) << "\n" << describe(recorder.changes())
                          << "inotifywait:\n" << readAll(out);
    }
    for (const auto& [path, action] : ours) {
        if (path.find("/probe") != std::string::npos) continue;
        // The trailing slash limits this to entries below a. The folder a itself was created under
        // an existing watch and has to match exactly.
        const bool inNewFolder = path.find(dir / "a/") == 0;
        if (!theirs.contains({path, action}) && !(inNewFolder && action != Action::Delete))
            ADD_FAILURE() << "extra " << path << " " << quarn::toString(action) << "\ninotifywait:\n" << readAll(out);
    }
    // The cases the comparison is about are there at all.
    for (const auto& expected : std::vector<std::pair<std::string, Action>>{
             {dir / "copied", Action::Add}, {dir / "copied", Action::Modified}, {dir / "copied", Action::Closed},
             {dir / "moved", Action::Moved}, {dir / "a", Action::Add}, {dir / "a/b/f", Action::Add},
             {dir / "r/two", Action::Moved}, {dir / "r/s/one", Action::Moved}, {dir / "renamed", Action::Moved}})
        EXPECT_TRUE(ours.contains(expected)) << expected.first << " " << quarn::toString(expected.second);
}

TEST(PathMonitor, StopEndsDeliveryAndIsFinal) {
    MonitorTempDir dir;
    std::atomic<bool> stopped{false};
    std::atomic<int> late{0};
    Recorder recorder;
    PathMonitor never("never");
    // Stopping must be harmless without a start, and also when repeated.
    never.stop(); // a monitor that never started
    never.stop();
    PathMonitor monitor("stop");
    ASSERT_THAT(monitor.start(Path(dir.path()),
                              [&](const Path& path, Action action) {
                                  if (stopped.load()) late.fetch_add(1);
                                  // A slow callback: stop waits for it.
                                  std::this_thread::sleep_for(1ms);
                                  recorder.add(path, action);
                              }),
                IsOk());
    // Each file gives a create and a close, so with 1 ms per callback the deliveries take at least
    // 400 ms. Stopping after the first one therefore finds work still pending.
    for (int i = 0; i < 200; ++i) touch(dir / ("f" + std::to_string(i)));
    ASSERT_TRUE(recorder.waitFor(dir / "f0", Action::Add));
    monitor.stop();
    // Set after stop has returned. A callback running during stop is allowed; one that begins
    // afterwards raises late.
    stopped.store(true);
    touch(dir / "after");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(late.load(), 0);
    monitor.stop();
    // A stopped monitor answers with InvalidState, unlike the InvalidParam given for a second
    // start while it is running.
    const Error again = monitor.start(Path(dir.path()), recorder.callback());
    EXPECT_TRUE(again.is(quarn::error::Code::InvalidState));
    EXPECT_EQ(again.message(), "Path monitor stopped");
}

} // namespace
