// The watched-folder template through a scripted service: folder preparation,
// events and rescans, pruning, the file states (sizes, slow writers, rejects,
// irregular entries, replaced files) and the retry schedule.

#include "edgeLib/Config.h"
#include "edgeLib/service/DirMonitor.h"
#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/async/currentThread.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/init.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/log/Sink.h"
#include "quarnLib/log/write.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/SelfTrace.h"
#include "quarnLib/test/support/TempFolder.h"
#include "quarnLib/test/support/fileContents.h"
#include "quarnLib/test/support/openFiles.h"
#include "quarnLib/util/Scope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using edge::service::DirMonitor;
using quarn::Error;
using quarn::ErrorOr;
using quarn::file::Path;
using quarn::log::Topic;
using quarn::test::IsOk;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// An upper bound only: the waits return as soon as their condition holds, so the full time is
// spent only when a test is about to fail.
constexpr auto generousWait = 30s;

// The stream is a temporary, closed at the end of its statement, so the file is written and closed
// on return. An existing file of that name is truncated.
void writeFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

/// Waits (bounded) until `done` holds.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = generousWait) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One more look after the deadline, so that a condition that came true during the last sleep
    // still counts.
    return done();
}

// One call of handleFile, noted before the scripted handler runs. The attempts count starts at 1
// for a file's first run.
struct Handled {
    std::string path;
    std::string content;
    std::uint32_t attempts;
    Clock::time_point at;
};

// One scheduled retry: n counts from 0, base is the planned gap, and delay is the gap really used,
// which lies within 5 % of base.
struct Retry {
    std::string path;
    std::uint32_t n;
    quarn::time::Duration base;
    quarn::time::Duration delay;
};

/// A service whose hooks the test scripts; by default every file is handled.
template <class Base>
class Scripted final : public Base {
public:
    using Handler = std::function<ErrorOr<bool>(const Path&, quarn::file::Stream&, std::uint32_t)>;

    explicit Scripted(quarn::string::Str name) : Base(std::move(name)) {}
    // Stops the service here and not in the base's destructor: the service's threads call the
    // overridden hooks, and these use the mutex and lists below, which are destroyed before the
    // base's destructor runs.
    ~Scripted() override { this->deinit(); }

    // May be called while the service runs; handleFile copies the handler under the same lock, so
    // a change counts from the next file on.
    void setHandler(Handler h) {
        const std::lock_guard g(m_);
        handler_ = std::move(h);
    }
    /// While armed, acceptsFile blocks until released (it runs on the monitor's thread for events).
    void armGate() {
        const std::lock_guard g(m_);
        gateArmed_ = true;
        // Forgets an earlier entry, so that waitGateEntered reports only a call that arrives after
        // this arming.
        gateEntered_ = false;
    }
    bool waitGateEntered() {
        std::unique_lock l(m_);
        // Gives false when no file reached the gate in time, so callers have to check the result.
        return cv_.wait_for(l, generousWait, [&] { return gateEntered_; });
    }
    /// Makes acceptsFile refuse every file from now on.
    void refuseAll() {
        const std::lock_guard g(m_);
        refuseAll_ = true;
    }
    void releaseGate() {
        {
            // The lock is released before the notify, so the woken thread does not run straight
            // into a held mutex.
            const std::lock_guard g(m_);
            gateArmed_ = false;
        }
        cv_.notify_all();
    }
    /// Files offered by a rescan (not by the monitor) while refusing all.
    std::size_t scannedByRescan() const {
        const std::lock_guard g(m_);
        return scannedByRescan_;
    }
    std::vector<Handled> handled() const {
        const std::lock_guard g(m_);
        return handled_;
    }
    std::vector<Retry> retries() const {
        const std::lock_guard g(m_);
        return retries_;
    }
    // Reaching the count does not mean that the files are finished: the entry is added before the
    // handler runs and before the file is deleted or moved. Tests that look at the folder
    // afterwards also wait for the file to go or for contextCount() to reach 0.
    bool waitHandled(std::size_t count) {
        return eventually([&] { return handled().size() >= count; });
    }

protected:
    // Records the whole content and then lets the script decide. As the tests below show, true has
    // the file deleted, false has it moved to "rejected", and an error such as BackOffNeeded or
    // ConnectFailed leaves it for another attempt.
    ErrorOr<bool> handleFile(const Path& path, quarn::file::Stream& stream, std::uint32_t attempts) override {
        std::string content;
        unsigned char buffer[65536];
        for (std::uint64_t at = 0;;) {
            // Reading by offset leaves the stream's own position alone, so each attempt reads from
            // the start and the handler gets the stream unmoved.
            const ssize_t n = ::pread(stream.handle(), buffer, sizeof buffer, static_cast<off_t>(at));
            // Both the end of the file and a read error end the loop; after an error the content
            // noted is simply shorter.
            if (n <= 0) break;
            content.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
            at += static_cast<std::uint64_t>(n);
        }
        // Copied under the lock but called outside it, so that a slow handler blocks neither the
        // other handler threads nor the test's calls to handled().
        Handler h;
        {
            const std::lock_guard g(m_);
            handled_.push_back({path.toGenericUtf8(), content, attempts, Clock::now()});
            h = handler_;
        }
        return h ? h(path, stream, attempts) : ErrorOr<bool>(true);
    }
    // Decides after the gate, not before: a call held at the gate while refuseAll() is called
    // returns false once released.
    bool acceptsFile(const Path&) override {
        std::unique_lock l(m_);
        if (gateArmed_) {
            gateEntered_ = true;
            cv_.notify_all();
            // The wait gives up the mutex, so releaseGate and the accessors can go on, and it is
            // bounded, so a test that ends early does not hang the service's thread.
            cv_.wait_for(l, generousWait, [&] { return !gateArmed_; });
        }
        // The thread's name tells the two callers apart: event calls come on a thread named
        // "Pathmonitor-...", so another name means that a rescan offered the file.
        if (refuseAll_ && quarn::async::currentThreadName().rfind("Pathmonitor-", 0) != 0) ++scannedByRescan_;
        return !refuseAll_;
    }
    // Only takes notes; the schedule itself is the monitor's. RetryGapsDoubleUpToTheCap reads them
    // back.
    void onRetryScheduled(const Path& path, std::uint32_t n, quarn::time::Duration base,
                          quarn::time::Duration delay) override {
        const std::lock_guard g(m_);
        retries_.push_back({path.toGenericUtf8(), n, base, delay});
    }

private:
    // Guards the members below, which are shared between the test's thread, the monitor's thread
    // and the handler threads.
    mutable std::mutex m_;
    std::condition_variable cv_;
    Handler handler_;
    bool gateArmed_ = false;
    bool gateEntered_ = false;
    bool refuseAll_ = false;
    std::size_t scannedByRescan_ = 0;
    std::vector<Handled> handled_;
    std::vector<Retry> retries_;
};

using DicomFolder = Scripted<DirMonitor<edge::Config::Services::DicomDir, Topic::DicomFolder, true>>;
using HL7Folder = Scripted<DirMonitor<edge::Config::Services::HL7Inbound, Topic::HL7Inbound, false>>;

/// The library runs once for the whole program: its teardown leaves the main
/// thread unbound, so it is not brought up again per test.
class Runtime : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_THAT(quarn::init(), IsOk()); }
    void TearDown() override { quarn::deinit(); }
};
// The initializer is what matters: it registers the environment before main starts the tests.
// GoogleTest takes ownership of the object, so it is not deleted here.
[[maybe_unused]] ::testing::Environment* const runtime = ::testing::AddGlobalTestEnvironment(new Runtime);

// Each test gets its own scratch folder and capture, writes a section with configure(), and then
// runs a scripted service on root(). Services are locals of the test bodies, so they have stopped
// before these members are destroyed.
class DirMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.ok());
        // Several tests wait for messages of these topics. Setting them per test also undoes the
        // overflow test, which turns one of them off.
        quarn::log::setTopic(Topic::DicomFolder, true);
        quarn::log::setTopic(Topic::HL7Inbound, true);
    }
    void TearDown() override { quarn::conf::globalDoc().loadJson(nullptr); }

    // Only names the folder. It is made by the service's init, or earlier by a test that puts
    // files there first.
    fs::path root() const { return tmp_ / "watched"; }

    /// Puts a file into the folder by a rename, last written an hour ago: complete
    /// when it appears, so that no run has to wait for a writer.
    void dropComplete(const fs::path& name, const std::string& text) {
        // One fixed staging name serves all files, so this helper must not be called from two
        // threads at once.
        writeFile(tmp_ / "staged", text);
        fs::last_write_time(tmp_ / "staged", fs::file_time_type::clock::now() - 1h);
        fs::create_directories((root() / name).parent_path());
        // Both places lie below the scratch folder, so the rename is a single step that keeps the
        // old write time. The service cannot see a half-written file or a young one.
        fs::rename(tmp_ / "staged", root() / name);
    }

    /// The section "services.<section>" with quick settings, `extra` merged in.
    void configure(const char* section, const nlohmann::json& extra = {}) {
        // The failsafe intervals of an hour keep timed rescans out of the tests: what gets handled
        // comes from the scan in init, from events or from retries, unless a test shortens them
        // through `extra`.
        nlohmann::json values = {{"path", root().native()},
                                 {"file_threads", 2},
                                 {"min_file_interval", "100ms"},
                                 {"max_file_interval", "2s"},
                                 {"failsafe_idle_interval", "1h"},
                                 {"failsafe_kickback_interval", "1h"}};
        // Set only for dicom-dir; the flat hl7-inbound section is configured without it.
        if (std::string(section) == "dicom-dir") values["prune_empty_directory_after"] = "6h";
        // The default `extra` is a JSON null, and merging a patch that is no object would replace
        // all the values, hence the check. In a real patch, a key such as "path" overrides the one
        // above.
        if (extra.is_object()) values.merge_patch(extra);
        quarn::conf::globalDoc().loadJson({{"services", {{section, values}}}});
    }

    std::vector<std::string> messages(std::optional<quarn::log::Level> level = std::nullopt) const {
        std::vector<std::string> out;
        for (const auto& r : capture_.records())
            if (!level || r.level == level) out.push_back(r.message);
        return out;
    }
    // Compares whole messages, so the expected text has to include the path and the numbers at its
    // end.
    bool logged(const std::string& text) const {
        const auto all = messages();
        return std::find(all.begin(), all.end(), text) != all.end();
    }
    std::vector<quarn::test::Record> records() const { return capture_.records(); }

    const char* argv_[1] = {"/opt/ferrow/bin/edge-tests"};
    quarn::Quarn::LibApp app_{"Ferrow", 1, argv_}; // configuration texts expand through it
    quarn::test::TempFolder tmp_;
    quarn::test::ScopedCapture capture_;
};

// Returns the error that init threw, or a default one when init succeeded, so that a missing
// failure shows as a mismatch in the caller's check. Exceptions of other types pass through.
quarn::Error initError(edge::service::DirMonitorBase& folder) {
    try {
        folder.init();
    } catch (const quarn::Error& e) {
        return e;
    }
    return Error();
}

TEST_F(DirMonitorTest, InitPreparesOrRefusesTheFolder) {
    {
        // Without the key: the field's own error; with an empty value: the folder's.
        quarn::conf::globalDoc().loadJson({{"services", {{"dicom-dir", {{"file_threads", 4}}}}}});
        DicomFolder folder("dicom-dir");
        // The pool is one larger than the handler count: 4 gives 5 here, and 0 gives 2 further
        // down, as at least one handler is kept.
        EXPECT_EQ(folder.poolThreads(), 5u);
        EXPECT_THAT(initError(folder),
                    quarn::test::HasError(quarn::error::Code::NotFound,
                                          "Field has no initial value services.dicom-dir.path"));
        folder.deinit(); // after a failed init, and again in the destructor
        quarn::conf::globalDoc().loadJson({{"services", {{"hl7-inbound", {{"file_threads", 4}}}}}});
        HL7Folder hl7("hl7-inbound");
        EXPECT_THAT(initError(hl7), quarn::test::HasError(quarn::error::Code::NotFound,
                                                          "Field has no initial value services.hl7-inbound.path"));
        quarn::conf::globalDoc().loadJson({{"services", {{"dicom-dir", {{"path", ""}}}}}});
        DicomFolder empty("dicom-dir");
        EXPECT_THAT(initError(empty), quarn::test::HasError(quarn::error::Code::InvalidParam, "No path configured"));
    }
    {
        configure("dicom-dir", {{"file_threads", 0}});
        // Puts a plain file where the folder should be. Init has to refuse it and leave it alone.
        writeFile(root(), "a file");
        DicomFolder folder("dicom-dir");
        EXPECT_EQ(folder.poolThreads(), 2u);
        const Error e = initError(folder);
        EXPECT_TRUE(e.is(quarn::error::Code::InvalidParam));
        EXPECT_EQ(e.message(), "Configured path is not a directory " + root().native());
        // Clears the name, as the next block needs a real folder there.
        fs::remove(root());
    }
    {
        // A missing folder is made with its parents and the two private folders.
        configure("dicom-dir", {{"path", (root() / "deeper/still").native()}});
        DicomFolder folder("dicom-dir");
        ASSERT_NO_THROW(folder.init());
        EXPECT_TRUE(fs::is_directory(root() / "deeper/still/rejected"));
        EXPECT_TRUE(fs::is_directory(root() / "deeper/still/ignored"));
        folder.deinit();
        // A second deinit must do nothing, since the destructor calls it yet again.
        folder.deinit();
    }
    {
        // A folder reached through a link is used by its resolved path.
        fs::create_directory_symlink(root() / "deeper/still", tmp_ / "link");
        configure("dicom-dir", {{"path", (tmp_ / "link").native()}});
        DicomFolder folder("dicom-dir");
        ASSERT_NO_THROW(folder.init());
        // Paths given to the handler and used in messages start with the resolved folder, not with
        // the link that was configured.
        EXPECT_EQ(folder.path().toGenericUtf8(), (root() / "deeper/still").native());
        EXPECT_TRUE(logged("Configured path " + (tmp_ / "link").native() + " was resolved to " +
                           (root() / "deeper/still").native()));
        // Written through the link but noticed all the same, because the link's target is what is
        // watched.
        writeFile(tmp_ / "link/through-link", "x");
        EXPECT_TRUE(folder.waitHandled(1));
    }
}

// Covers both ways in: the first three files that may be handled are two found by the scan and one
// reported by an event. The private folders "rejected" and "ignored" lie inside the watched one
// but must be left out of the scan.
TEST_F(DirMonitorTest, FilesBeforeAndAfterStartAreHandledAndDeleted) {
    configure("dicom-dir");
    writeFile(root() / "before", "old one");
    writeFile(root() / "a/b/nested", "nested one");
    writeFile(root() / "rejected/stays", "kept");
    writeFile(root() / "ignored/stays", "kept");
    DicomFolder folder("dicom-dir");
    ASSERT_NO_THROW(folder.init());
    ASSERT_TRUE(folder.waitHandled(2));
    writeFile(tmp_ / "outside", "copied in");
    // A separate process creates, fills and closes the file in place, so the service sees it grow
    // instead of appearing complete.
    ASSERT_EQ(std::system(("cp " + (tmp_ / "outside").native() + " " + (root() / "copied").native()).c_str()), 0);
    ASSERT_TRUE(folder.waitHandled(3));
    // The third entry is noted before its file is deleted, so the deletion and the end of the
    // file's context have to be waited for separately.
    ASSERT_TRUE(eventually([&] { return !fs::exists(root() / "copied") && folder.contextCount() == 0; }));
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& h : folder.handled()) seen.emplace_back(h.path, h.content);
    // Two handler threads work side by side, so the order of the entries is not fixed.
    EXPECT_THAT(seen, ::testing::UnorderedElementsAre(std::pair((root() / "before").native(), std::string("old one")),
                                                      std::pair((root() / "a/b/nested").native(), std::string("nested one")),
                                                      std::pair((root() / "copied").native(), std::string("copied in"))));
    EXPECT_FALSE(fs::exists(root() / "before"));
    EXPECT_FALSE(fs::exists(root() / "a/b/nested"));
    EXPECT_EQ(quarn::test::readFile(root() / "rejected/stays"), "kept");
    EXPECT_EQ(quarn::test::readFile(root() / "ignored/stays"), "kept");
}

TEST_F(DirMonitorTest, SizeLimitsAndEmptyFiles) {
    // The limit is inclusive: with 10, the file of 10 bytes is handled and the one of 11 bytes is
    // moved to "ignored".
    configure("dicom-dir", {{"max_file_size", 10}});
    writeFile(root() / "exact", std::string(10, 'x'));
    writeFile(root() / "over", std::string(11, 'x'));
    writeFile(root() / "empty", "");
    writeFile(root() / "ignored/over", "an older one");
    DicomFolder folder("dicom-dir");
    ASSERT_NO_THROW(folder.init());
    ASSERT_TRUE(eventually([&] { return folder.contextCount() == 0 && !folder.handled().empty(); }));
    std::this_thread::sleep_for(300ms); // a retry would have come by now
    // Only "exact" got to the handler; the size checks come before it, so the other two leave no
    // entry.
    ASSERT_EQ(folder.handled().size(), 1u);
    EXPECT_EQ(folder.handled()[0].path, (root() / "exact").native());
    EXPECT_EQ(quarn::test::readFile(root() / "ignored/over"), "an older one");
    // The name "over" was taken in "ignored", so the newcomer gets the suffix _1 and the older
    // file stays as it was.
    EXPECT_EQ(quarn::test::readFile(root() / "ignored/over_1"), std::string(11, 'x'));
    EXPECT_TRUE(fs::exists(root() / "ignored/empty"));
    EXPECT_TRUE(folder.retries().empty());
    EXPECT_TRUE(logged("Empty file, not processing " + (root() / "empty").native()));
    // The message ends with the file's size and then the limit.
    EXPECT_TRUE(logged("File size exceeds max, not processing " + (root() / "over").native() + " 11 10"));
}

// An empty file whose writer still has it open is not ready: it is neither
// handled nor ignored until the writer has written and closed it.
TEST_F(DirMonitorTest, AnEmptyFileStillOpenForWritingWaits) {
    configure("dicom-dir");
    DicomFolder folder("dicom-dir");
    ASSERT_NO_THROW(folder.init());
    const fs::path file = root() / "young.hl7";
    // Creates the file without writing to it and keeps the descriptor, so the folder sees an empty
    // file with a live writer.
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(eventually([&] { return !folder.retries().empty(); })); // at least one run backed off
    // The first gaps are about 100 ms and 200 ms, so this leaves time for two more runs that must
    // come to the same decision.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(folder.handled().empty());
    EXPECT_FALSE(fs::exists(root() / "ignored/young.hl7"));
    ASSERT_EQ(::write(fd, "MSH|", 4), 4);
    ::close(fd);
    ASSERT_TRUE(folder.waitHandled(1));
    // The four bytes arrive whole, and no earlier entry with empty content stands before them.
    EXPECT_EQ(folder.handled()[0].content, "MSH|");
}

// The pauses of 1 s between chunks are over three times the interval of 300 ms. Quiet time alone
// would therefore let the file through; only the open writer holds it back.
TEST_F(DirMonitorTest, SlowWriterIsTakenOnlyOnceClosedAndSettled) {
    configure("dicom-dir", {{"min_file_interval", "300ms"}});
    DicomFolder folder("dicom-dir");
    ASSERT_NO_THROW(folder.init());
    const fs::path file = root() / "slow.dcm";
    const std::string chunk(64 * 1024, 'w');
    Clock::time_point closedAt;
    {
        const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
            std::this_thread::sleep_for(1s);
            EXPECT_TRUE(folder.handled().empty()) << "taken while being written, after " << i + 1 << " s";
        }
        // Taken just before the close, so that it is no later than the true moment and the
        // comparison below cannot fail for a file picked up immediately.
        closedAt = Clock::now();
        ::close(fd);
    }
    ASSERT_TRUE(folder.waitHandled(1));
    const Handled h = folder.handled()[0];
    EXPECT_GE(h.at, closedAt);
    // Four chunks of 65536 bytes, 262144 in all: the handler saw the complete file.
    EXPECT_EQ(h.content.size(), 4 * chunk.size());
}

TEST_F(DirMonitorTest, RejectedFilesKeepEveryVersion) {
    configure("dicom-dir");
    DicomFolder folder("dicom-dir");
    // Answering false rejects a file for good, unlike an error, which leads to another attempt.
    folder.setHandler([](const Path&, quarn::file::Stream&, std::uint32_t) -> ErrorOr<bool> { return false; });
    ASSERT_NO_THROW(folder.init());
    dropComplete("bad.dcm", "first");
    // The second file shares the name: while the first's context lives, it is
    // "already being processed" and waits for a rescan (an hour away here).
    ASSERT_TRUE(eventually([&] { return fs::exists(root() / "rejected/bad.dcm") && folder.contextCount() == 0; }));
    // The second file comes from a subfolder, but "rejected" is flat, so both want the name
    // bad.dcm there and the later one becomes bad_1.dcm.
    dropComplete("sub/bad.dcm", "second");
    ASSERT_TRUE(eventually([&] { return fs::exists(root() / "rejected/bad_1.dcm") && folder.contextCount() == 0; }));
    EXPECT_EQ(quarn::test::readFile(root() / "rejected/bad.dcm"), "first");
    EXPECT_EQ(quarn::test::readFile(root() / "rejected/bad_1.dcm"), "second");
    for (const auto& h : folder.handled()) EXPECT_EQ(h.attempts, 1u) << h.path; // rejected in the same run
    EXPECT_FALSE(fs::exists(root() / "bad.dcm"));
    EXPECT_TRUE(folder.retries().empty());
}

// The hl7-inbound service is built with the template's last argument false, the dicom-dir one with
// true; here a file below a subfolder is reported and left where it is.
TEST_F(DirMonitorTest, FlatFolderIgnoresFilesInSubfolders) {
    configure("hl7-inbound");
    HL7Folder folder("hl7-inbound");
    ASSERT_NO_THROW(folder.init());
    writeFile(root() / "sub/deep.hl7", "deep");
    writeFile(root() / "top.hl7", "top");
    ASSERT_TRUE(folder.waitHandled(1));
    ASSERT_TRUE(eventually([&] { return logged("Ignoring not direct child " + (root() / "sub/deep.hl7").native()); }));
    // The message shows that the deep file was seen; this pause gives a wrong handling of it time
    // to show up.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(folder.handled().size(), 1u);
    EXPECT_EQ(folder.handled()[0].path, (root() / "top.hl7").native());
    EXPECT_TRUE(fs::exists(root() / "sub/deep.hl7"));
}

TEST_F(DirMonitorTest, IrregularEntriesAreMovedAsideUnopened) {
    configure("dicom-dir");
    fs::create_directories(root());
    // Attached before the service starts, so that the system calls of its first scan are in the
    // trace as well.
    quarn::test::SelfTrace trace(tmp_ / "trace.txt", "%file");
    if (!trace.attached()) GTEST_SKIP() << "strace cannot trace this process: " << trace.why();
    ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
    fs::create_symlink("/etc/shadow", root() / "shadow-link");
    DicomFolder folder("dicom-dir");
    ASSERT_NO_THROW(folder.init());
    // And the same once more through events.
    ASSERT_EQ(::mkfifo((root() / "pipe2").c_str(), 0600), 0);
    fs::create_symlink("/etc/shadow", root() / "shadow-link2");
    // symlink_status looks at the entry itself, so the test's own checks do not follow the link
    // and put the target into the trace.
    ASSERT_TRUE(eventually([&] {
        return fs::is_fifo(fs::symlink_status(root() / "ignored/pipe2")) &&
               fs::is_symlink(fs::symlink_status(root() / "ignored/shadow-link2"));
    }));
    // The service is stopped first, so that its last calls are traced too.
    folder.deinit();
    trace.stop();
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(root() / "ignored/pipe")));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root() / "ignored/shadow-link")));
    EXPECT_TRUE(folder.handled().empty());
    std::size_t lines = 0;
    for (const std::string& line : trace.lines()) {
        ++lines;
        // The test's own symlink calls name the target; nothing else may.
        if (line.find("symlink(") == std::string::npos) {
            EXPECT_EQ(line.find("/etc/shadow"), std::string::npos) << line;
        }
        // The entries must not be opened even by their own names: opening a pipe for reading can
        // block until a writer comes, and opening the link would reach its target.
        if (line.find("open") != std::string::npos) {
            EXPECT_EQ(line.find("/pipe"), std::string::npos) << line;
            EXPECT_EQ(line.find("shadow-link"), std::string::npos) << line;
        }
    }
    // An empty trace would pass the loop without checking anything.
    EXPECT_GT(lines, 0u);
}

// With 20 ms and 160 ms the gaps go 20, 40, 80, 160 and then stay, so the seven retries take under
// a second.
TEST_F(DirMonitorTest, RetryGapsDoubleUpToTheCap) {
    configure("dicom-dir", {{"min_file_interval", "20ms"}, {"max_file_interval", "160ms"}});
    DicomFolder folder("dicom-dir");
    folder.setHandler([](const Path&, quarn::file::Stream&, std::uint32_t) -> ErrorOr<bool> {
        return quarn::makeError(quarn::error::Code::BackOffNeeded, "not yet");
    });
    writeFile(root() / "waits", "x");
    // Makes the file look long finished, so that the retries come from the handler's answer and
    // not from waiting for a writer.
    fs::last_write_time(root() / "waits", fs::file_time_type::clock::now() - 1h);
    ASSERT_NO_THROW(folder.init());
    ASSERT_TRUE(eventually([&] { return folder.retries().size() >= 7; }));
    folder.deinit();
    const auto retries = folder.retries();
    // Durations count nanoseconds, so this is one millisecond.
    const std::int64_t ms = 1'000'000;
    const std::int64_t expected[] = {20 * ms, 40 * ms, 80 * ms, 160 * ms, 160 * ms, 160 * ms, 160 * ms};
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(retries[i].n, i);
        EXPECT_EQ(retries[i].base.count(), expected[i]) << i;
        // The delay is spread by up to 5 % around its base: for 20 ms, from 19 ms to just under 21
        // ms.
        EXPECT_GE(retries[i].delay.count(), expected[i] * 95 / 100) << i;
        EXPECT_LT(retries[i].delay.count(), expected[i] * 105 / 100) << i;
    }
    // The same stream each time: attempts count the runs.
    const auto handled = folder.handled();
    for (std::size_t i = 0; i < handled.size(); ++i) EXPECT_EQ(handled[i].attempts, i + 1);
    // Backing off is not a failure that uses up attempts: the file is neither rejected nor
    // deleted.
    EXPECT_TRUE(fs::exists(root() / "waits"));
}

// The base is min doubled n times and capped: 5 s doubled 12 times is 20480 s, while 13 times
// would be 40960 s and gives the cap of 21600 s. The large counts check that the doubling cannot
// overflow into a short or negative gap.
TEST(DirMonitorRetryBase, DoublesFromMinToMax) {
    using D = quarn::time::Duration;
    const struct {
        D min, max;
        std::uint32_t n;
        D base;
    } cases[] = {{D(5s), D(21600s), 0, D(5s)},        {D(5s), D(21600s), 12, D(20480s)},
                 {D(5s), D(21600s), 13, D(21600s)},   {D(3s), D(180s), 5, D(96s)},
                 {D(3s), D(180s), 6, D(180s)},        {D(5s), D(21600s), 4000000000u, D(21600s)},
                 {D(1ns), D(1h), 62, D(1h)}};
    for (const auto& c : cases)
        EXPECT_EQ(edge::service::dirMonitorRetryBase(c.min, c.max, c.n), c.base) << c.n;
}

TEST_F(DirMonitorTest, AFileReplacedWhileHandledIsKept) {
    configure("dicom-dir");
    DicomFolder folder("dicom-dir");
    std::atomic<int> calls{0};
    folder.setHandler([&](const Path& path, quarn::file::Stream&, std::uint32_t) -> ErrorOr<bool> {
        // Only the first call swaps the file. When it returns true, the name already leads to the
        // newer one, so deleting by name would lose a file nobody has read.
        if (calls.fetch_add(1) == 0) {
            writeFile(tmp_ / "newer", "newer");
            fs::rename(tmp_ / "newer", path.fsPath());
        }
        return true;
    });
    ASSERT_NO_THROW(folder.init());
    writeFile(root() / "twice.dcm", "older");
    // The second entry can only be the newcomer, which has to get a run of its own.
    ASSERT_TRUE(folder.waitHandled(2));
    ASSERT_TRUE(eventually([&] { return !fs::exists(root() / "twice.dcm"); }));
    const auto handled = folder.handled();
    EXPECT_EQ(handled[0].content, "older");
    EXPECT_EQ(handled[1].content, "newer");
}

// A file renamed over the name while the first waits for its next attempt is
// never handed over in the first one's place: every call finds the name leading
// to the open file, and the newcomer is handled on its own.
TEST_F(DirMonitorTest, AFileRenamedOverTheNameBetweenAttemptsIsHandledOnItsOwn) {
    configure("dicom-dir");
    DicomFolder folder("dicom-dir");
    std::atomic<int> calls{0};
    std::atomic<int> mismatches{0};
    folder.setHandler([&](const Path& path, quarn::file::Stream& stream, std::uint32_t) -> ErrorOr<bool> {
        struct stat named {}, held {};
        // Equal inode and device mean that the name and the open stream are the same file. lstat
        // is used so that a link put under the name would show as different.
        if (::lstat(path.fsPath().c_str(), &named) != 0 || ::fstat(stream.handle(), &held) != 0 ||
            named.st_ino != held.st_ino || named.st_dev != held.st_dev)
            ++mismatches;
        if (calls.fetch_add(1) > 0) return true;
        // The first attempt fails; before the next one another file takes the name.
        writeFile(tmp_ / "second", "second");
        // The swap comes before the error is returned, so the retry is sure to meet the new file
        // under the old name.
        fs::rename(tmp_ / "second", path.fsPath());
        return quarn::makeError(quarn::error::Code::ConnectFailed, "cloud is down");
    });
    ASSERT_NO_THROW(folder.init());
    writeFile(tmp_ / "first", "first");
    fs::rename(tmp_ / "first", root() / "same.dcm");
    ASSERT_TRUE(eventually(
        [&] { return calls >= 2 && !fs::exists(root() / "same.dcm") && folder.contextCount() == 0; }));
    EXPECT_EQ(mismatches, 0);
    std::vector<std::pair<std::string, std::uint32_t>> seen;
    for (const auto& h : folder.handled()) seen.emplace_back(h.content, h.attempts);
    // The newcomer starts at attempt 1 and does not inherit the first file's count, and the first
    // file is not offered a second time once its name is lost.
    EXPECT_THAT(seen,
                ::testing::ElementsAre(std::pair(std::string("first"), 1u), std::pair(std::string("second"), 1u)));
    EXPECT_TRUE(logged("File was replaced while in flight, keeping " + (root() / "same.dcm").native()));
}

// Bytes appended while the file was handled are not deleted unread: the file is
// kept and handled again, whole.
TEST_F(DirMonitorTest, AFileWrittenToWhileHandledIsKeptAndHandledAgain) {
    configure("dicom-dir");
    DicomFolder folder("dicom-dir");
    std::atomic<int> calls{0};
    folder.setHandler([&](const Path& path, quarn::file::Stream&, std::uint32_t) -> ErrorOr<bool> {
        // dummy
        if (calls.fetch_add(1) == 0) {
            // A writer that reopens the file and appends, as the handling goes on.
            std::ofstream(path.fsPath(), std::ios::binary | std::ios::app) << " and more";
        }
        return true;
    });
    // In place before init with an old write time, so the scan takes it at once and the only later
    // change is the append made by the handler.
    dropComplete("grows.dcm", "the start");
    ASSERT_NO_THROW(folder.init());
    ASSERT_TRUE(folder.waitHandled(2));
    ASSERT_TRUE(eventually([&] { return !fs::exists(root() / "grows.dcm") && folder.contextCount() == 0; }));
    const auto handled = folder.handled();
    // Exactly two runs: the one whose file changed under it and the one that read it whole. The
    // second finds nothing changed and the file is deleted.
    ASSERT_EQ(handled.size(), 2u);
    EXPECT_EQ(handled[0].content, "the start");
    EXPECT_EQ(handled[1].content, "the start and more");
    EXPECT_TRUE(logged("File changed while in flight, keeping " + (root() / "grows.dcm").native()));
}

// Taking a file with other links would change a file outside the folder: such a
// file is handled with its owner and mode left as they are. A file of one link
// is taken (mode 0600).
TEST_F(DirMonitorTest, AHardLinkedFileKeepsItsOwnerAndMode) {
    configure("dicom-dir");
    DicomFolder folder("dicom-dir");
    // Handlers run on two threads, so the map needs its own lock.
    std::mutex modesMutex;
    std::map<std::string, mode_t> modes;
    folder.setHandler([&](const Path& path, quarn::file::Stream& stream, std::uint32_t) -> ErrorOr<bool> {
        struct stat info {};
        if (::fstat(stream.handle(), &info) == 0) {
            const std::lock_guard g(modesMutex);
            // Keeps the permission bits together with setuid, setgid and sticky, and drops the
            // file type.
            modes[path.fsPath().filename().native()] = info.st_mode & 07777;
        }
        return true;
    });
    fs::create_directories(root());
    const fs::path outside = tmp_ / "archive.dcm";
    writeFile(outside, "shared bytes");
    // Set explicitly, because the mode a new file gets depends on the umask.
    ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
    // Only root may give a file away. Without root, the owner check below still holds but compares
    // the test's own user.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(outside.c_str(), 65534, 65534), 0); // another user's file
    }
    struct stat before {};
    ASSERT_EQ(::stat(outside.c_str(), &before), 0);
    // A second name for the same file: a change of owner or mode made through the folder's name
    // would show on the one outside.
    fs::create_hard_link(outside, root() / "linked.dcm");
    writeFile(tmp_ / "single", "one link");
    ASSERT_EQ(::chmod((tmp_ / "single").c_str(), 0644), 0);
    fs::rename(tmp_ / "single", root() / "single.dcm");
    ASSERT_NO_THROW(folder.init());
    ASSERT_TRUE(folder.waitHandled(2));
    ASSERT_TRUE(eventually([&] { return folder.contextCount() == 0; }));
    struct stat after {};
    ASSERT_EQ(::stat(outside.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0644u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    // The count falls from 2 to 1: handling removes the folder's name, and the content lives on
    // under the other.
    EXPECT_EQ(after.st_nlink, 1u) << "the folder's link is removed once handled";
    EXPECT_EQ(quarn::test::readFile(outside), "shared bytes");
    const std::lock_guard g(modesMutex);
    EXPECT_EQ(modes["linked.dcm"], 0644u);
    EXPECT_EQ(modes["single.dcm"], 0600u);
}

// However many files wait for a cloud that is down, the folder holds no more of
// them open than its bound (a 64th of the open-file limit), and none between
// runs; more handler threads than the bound wait for a turn. Once the cloud is
// back, every file goes out and none is rejected.
TEST_F(DirMonitorTest, WaitingFilesHoldNoMoreDescriptorsThanTheBound) {
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_GE(before.rlim_cur, 256u);
    // 256 descriptors: four files at once, fewer than the handler threads.
    struct rlimit low = before;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // Declared before the service, so the old limit comes back after the service is destroyed, and
    // also when an ASSERT leaves the test early.
    const quarn::Scope restore([&] { ::setrlimit(RLIMIT_NOFILE, &before); });
    // Sixteen handler threads against a bound of 256 / 64 = 4 files, so most of them have to wait
    // for a turn.
    configure("dicom-dir", {{"file_threads", 16}, {"min_file_interval", "20ms"}, {"max_file_interval", "200ms"}});
    DicomFolder folder("dicom-dir");
    std::atomic<bool> cloudUp{false};
    std::atomic<std::size_t> mostOpen{0};
    std::mutex failedMutex;
    std::set<std::string> failedTwice;
    std::map<std::string, int> failures;
    folder.setHandler([&](const Path& path, quarn::file::Stream&, std::uint32_t) -> ErrorOr<bool> {
        // Counted from inside a handler, when its own file is open, so the peak is seen while
        // files are really in use.
        const std::size_t open = quarn::test::openFiles(root()).inFolder;
        // Raises the maximum without a lock. A failed exchange reloads `seen`, and the loop ends
        // when this count is stored or another thread has stored one at least as large.
        for (std::size_t seen = mostOpen; open > seen && !mostOpen.compare_exchange_weak(seen, open);) {
        }
        if (cloudUp) return true;
        const std::lock_guard g(failedMutex);
        // Two failures of the same file prove that it went through a wait and a new run. The set's
        // size then tells how many files have done so.
        if (++failures[path.toGenericUtf8()] >= 2) failedTwice.insert(path.toGenericUtf8());
        return quarn::makeError(quarn::error::Code::ConnectFailed, "cloud is down");
    });
    // More than twice the descriptor limit, so keeping the waiting files open would run out of
    // descriptors.
    constexpr std::size_t files = 600;
    for (std::size_t i = 0; i < files; ++i) dropComplete("waiting-" + std::to_string(i) + ".dcm", std::to_string(i));
    ASSERT_NO_THROW(folder.init());
    EXPECT_EQ(folder.openFileBound(), 4u);
    // Every file failed twice: each has waited between two runs.
    ASSERT_TRUE(eventually(
        [&] {
            const std::lock_guard g(failedMutex);
            return failedTwice.size() == files;
        },
        60s));
    EXPECT_LE(mostOpen.load(), folder.openFileBound());
    // From here on the handler succeeds. The gaps are capped at about 200 ms, so each waiting file
    // gets its next run soon.
    cloudUp = true;
    ASSERT_TRUE(eventually([&] { return folder.contextCount() == 0; }, 60s));
    EXPECT_LE(mostOpen.load(), folder.openFileBound());
    // Failed attempts, however many, must not move a file aside while the cloud is down.
    EXPECT_TRUE(fs::is_empty(root() / "rejected"));
    EXPECT_TRUE(fs::is_empty(root() / "ignored"));
    std::size_t left = 0;
    // Looks at the top level only and skips the two private folders, which are no regular files.
    for (const auto& entry : fs::directory_iterator(root())) left += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(left, 0u);
    // No file ever failed to open for want of a descriptor.
    const auto all = messages();
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& m) { return m.starts_with("Failed to open"); }),
              0);
}

// A handler thread count that would wrap the pool's size is refused at init,
// naming the key.
TEST_F(DirMonitorTest, AFileThreadCountThatWrapsIsRefusedAtInit) {
    for (const char* section : {"dicom-dir", "hl7-inbound"}) {
        SCOPED_TRACE(section);
        // The largest 64-bit value plus one more thread would wrap to 0, and 4097 is the first
        // value above the allowed range.
        for (const std::uint64_t threads : {std::uint64_t{18446744073709551615u}, std::uint64_t{4097}}) {
            configure(section, {{"file_threads", threads}});
            // The two services are different types, so they are built here and used through their
            // common base.
            const auto make = [&]() -> std::unique_ptr<edge::service::DirMonitorBase> {
                if (std::string(section) == "dicom-dir") return std::make_unique<DicomFolder>(section);
                return std::make_unique<HL7Folder>(section);
            };
            const auto folder = make();
            // The pool's size is asked for before init has refused the value, so it has to be
            // usable even for a count that is out of range.
            EXPECT_GE(folder->poolThreads(), 2u);
            const std::string expected = "Invalid value for services." + std::string(section) +
                                         ".file_threads: " + std::to_string(threads) + " (allowed 0 to 4096)";
            EXPECT_THAT(initError(*folder), quarn::test::HasError(quarn::error::Code::InvalidParam, expected));
            // The check of the thread count comes before the folder is made, so a refused service
            // leaves nothing on disk.
            EXPECT_FALSE(fs::exists(root())) << "refused before anything is made";
        }
    }
}

/// Notes the steady time of every record with a given message.
class StampSink : public quarn::log::Sink {
public:
    explicit StampSink(std::string message) : message_(std::move(message)) {}
    // Called on whichever thread logs the record, hence the lock around the list. The message to
    // match does not change after construction and is compared without it.
    void write(std::optional<quarn::log::Level>, quarn::string::StrView message, std::optional<quarn::log::Topic>,
               const quarn::log::Fields&, const std::source_location&, const quarn::log::TimeStamp&) override {
        if (std::string_view(message) != message_) return;
        const std::lock_guard g(m_);
        stamps_.push_back(Clock::now());
    }
    std::vector<Clock::time_point> stamps() const {
        const std::lock_guard g(m_);
        return stamps_;
    }
    void clear() {
        const std::lock_guard g(m_);
        stamps_.clear();
    }

private:
    std::string message_;
    mutable std::mutex m_;
    std::vector<Clock::time_point> stamps_;
};

TEST_F(DirMonitorTest, RescansComeIdleApartOrAfterTheLastEvent) {
    const auto sink = std::make_shared<StampSink>("Failsafe scanner starting");
    quarn::log::registerSink(sink);
    // A guard without an object: shared_ptr calls its deleter even for a null pointer, so the sink
    // is unregistered on each way out of the test, after the services in the inner blocks are
    // gone.
    const std::shared_ptr<void> unregister(nullptr, [&](void*) { quarn::log::unregisterSink(sink); });
    const auto starts = [&] { return sink->stamps(); };
    {
        configure("dicom-dir", {{"failsafe_idle_interval", "200ms"}});
        DicomFolder folder("dicom-dir");
        ASSERT_NO_THROW(folder.init());
        // Four starts are the scan in init and three by the timer, which gives three gaps to
        // check.
        ASSERT_TRUE(eventually([&] { return starts().size() >= 4; }));
        folder.deinit();
        const auto at = starts();
        // The first scan runs inside init; each timer scan comes one interval after the previous.
        for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 190ms) << i;
    }
    // The second part counts its starts from zero.
    sink->clear();
    capture_.sink().clear();
    {
        configure("dicom-dir", {{"failsafe_kickback_interval", "300ms"}});
        DicomFolder folder("dicom-dir");
        ASSERT_NO_THROW(folder.init());
        // The idle interval is an hour again, so only the scan in init has run, and the next start
        // must come from the event.
        ASSERT_EQ(starts().size(), 1u);
        // Taken before the write, so the measured gap is never shorter than the real one; 10 ms
        // below the interval are allowed for timing.
        const auto event = Clock::now();
        writeFile(root() / "kick", "x");
        ASSERT_TRUE(eventually([&] { return starts().size() >= 2; }));
        EXPECT_GE(starts()[1] - event, 290ms);
        EXPECT_TRUE(logged("Triggering failsafe scanner in 300ms"));
    }
}

TEST_F(DirMonitorTest, OverflowReachesTheFolderAndARescanFollows) {
    long maxQueued = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> maxQueued;
    // The flood is sized after this limit, and a very large one would mean creating far too many
    // files.
    if (maxQueued <= 0 || maxQueued > 100000) GTEST_SKIP() << "max_queued_events is " << maxQueued;
    configure("hl7-inbound", {{"min_file_interval", "1h"}});
    HL7Folder folder("hl7-inbound");
    ASSERT_NO_THROW(folder.init());
    // Tens of thousands of trace records would only slow the flood down.
    quarn::log::setTopic(Topic::HL7Inbound, false);
    quarn::log::setTopic(Topic::PathMonitor, false);
    // With the gate armed, "first" stops the monitor's thread inside acceptsFile. Nobody empties
    // the kernel's queue from then on, so the flood is sure to overflow it.
    folder.armGate();
    writeFile(root() / "first", "x");
    ASSERT_TRUE(folder.waitGateEntered());
    // The flood is refused, so that the events are quick to go through.
    folder.refuseAll();
    // Each file gives a create and a close: more than the kernel's queue holds.
    for (long i = 0; i < maxQueued / 2 + 100; ++i) {
        // With a limit of 16384, for example, the loop makes 8292 files and so 16584 events.
        const int fd = ::open((root() / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    folder.releaseGate();
    // No rescan is due for an hour: only the overflow can have asked for this one,
    // and it finds the files whose events were lost.
    EXPECT_TRUE(eventually([&] { return folder.scannedByRescan() >= static_cast<std::size_t>(maxQueued / 2); }));
    // The overflow is also reported as a warning that names the folder.
    EXPECT_TRUE(eventually([&] {
        for (const auto& r : records())
            if (r.level == quarn::log::Level::Warn && r.message == "Change queue overflow, changes were lost below " + root().native())
                return true;
        return false;
    }));
}

// Pruning applies after 6 h. The tree "old" is empty and 7 h old and has to go, "holding" is as
// old but contains a file, and "young" has an old child but is itself new.
TEST_F(DirMonitorTest, OldEmptyTreesArePrunedAndOthersKept) {
    configure("dicom-dir");
    fs::create_directories(root() / "old/a/b");
    fs::create_directories(root() / "holding/x");
    fs::create_directories(root() / "young/y");
    writeFile(root() / "holding/x/f", "data");
    const auto past = fs::file_time_type::clock::now() - 7h;
    // Done after everything is created, because adding an entry renews its parent's write time.
    for (const char* p : {"old/a/b", "old/a", "old", "holding/x", "holding"}) fs::last_write_time(root() / p, past);
    fs::last_write_time(root() / "young/y", past); // its parent is young
    DicomFolder folder("dicom-dir");
    // Keeps f in its place: if it were handled and deleted, "holding" would become empty during
    // the test.
    folder.setHandler([](const Path&, quarn::file::Stream&, std::uint32_t) -> ErrorOr<bool> {
        return quarn::makeError(quarn::error::Code::BackOffNeeded, "keep it");
    });
    ASSERT_NO_THROW(folder.init());
    // Checked without waiting, since the scan that prunes runs inside init. The nested folders go
    // in one pass, although removing a child renews its parent's write time.
    EXPECT_FALSE(fs::exists(root() / "old"));
    EXPECT_TRUE(fs::exists(root() / "holding/x/f"));
    EXPECT_TRUE(fs::exists(root() / "young"));
    // The private folders are empty too, but must remain.
    EXPECT_TRUE(fs::exists(root() / "rejected"));
    EXPECT_TRUE(fs::exists(root() / "ignored"));
}

} // namespace
