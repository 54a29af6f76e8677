// The service host: the data folder, the configuration load, "%DataDir%", the
// private temporary folder, the start and stop of the services and the shutdown wait.
#include "edgeLib/Config.h"
#include "edgeLib/EdgeLibService.h"
#include "edgeLib/test/service/StandIns.h"
#include "quarnLib/Quarn/Config.h"
#include "quarnLib/async/Thread.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/conf/secret.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/plat/Signal.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace edge {
namespace {

namespace fs = std::filesystem;
using quarn::error::Code;
using quarn::log::Level;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Json = nlohmann::json;

/// The Error that `f` throws, or a success.
template <class F>
quarn::Error thrown(F&& f) {
    try {
        // What derives from std::exception is turned into an Error here. Anything else passes
        // through and fails the calling test.
        f();
    } catch (const std::exception& e) {
        return quarn::Error::fromStdException(e, std::nullopt, std::source_location::current());
    }
    // An Error built from a source location alone holds no failure: IsOk() accepts it, and
    // failed() is false for it.
    return quarn::Error(std::source_location::current());
}

/// The host with a body that only waits for the stop.
class Host : public EdgeLibService {
public:
    using EdgeLibService::EdgeLibService;
    int serviceRun() override {
        waitForShutdown(false);
        return 0;
    }
};

// Gives each test its own folder, journal, host and log capture. The configuration document, the
// machine-id file and the key folder are global to the process, so they are reset around each
// test.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here also keeps the test body from running, so no test works without its
        // folder.
        ASSERT_TRUE(dir_.ok());
        quarn::conf::globalDoc().loadJson(nullptr);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // its path is handed over.
        std::ofstream(dir_ / "machine-id") << "0123456789abcdef0123456789abcdef\n";
        quarn::conf::secret::setMachineIdFile(dir_ / "machine-id");
    }
    // Runs before the members are destroyed, so the machine-id setting no longer names a file in
    // `dir_` when the folder object goes.
    void TearDown() override {
        quarn::conf::globalDoc().loadJson(nullptr);
        quarn::conf::secret::setMachineIdFile({});
        quarn::conf::secret::setKeyFolder({});
    }

    // Replaces the whole file. The host finds it only once `dir_` has been set as its data folder,
    // because loadConfig looks for config.json there.
    void writeConfig(const std::string& text) { std::ofstream(dir_ / "config.json") << text; }

    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& r : capture_.records()) out.push_back(r.message);
        return out;
    }
    // Returns the first record with this text, or null. The pointer leads into `records_`, which
    // the next call overwrites, so use it before calling again.
    const quarn::test::Record* record(const std::string& message) const {
        records_ = capture_.records();
        for (const auto& r : records_)
            if (r.message == message) return &r;
        return nullptr;
    }

    quarn::test::TempFolder dir_;
    // Declared before `host_`, whose factory is given a reference to it: members are destroyed in
    // reverse order, so the journal outlives the host.
    test::Journal journal_;
    const char* argv_[1] = {"/opt/ferrow/bin/FerrowService"};
    Host host_{1, argv_, "Ferrow", test::standInFactory(journal_)};
    quarn::test::ScopedCapture capture_;
    mutable std::vector<quarn::test::Record> records_;
};

TEST_F(HostTest, DataFolderIsCheckedAndOptionallyCreated) {
    const fs::path file = dir_ / "file";
    std::ofstream(file) << "x";
    struct Case {
        const char* what;
        fs::path path;
        bool create;
        Code code;
        const char* text;
    };
    // `create` helps only with a folder that is missing. An empty path and a path that names a
    // file fail with the same error whether it is set or not.
    const Case failures[] = {
        {"empty", "", false, Code::InvalidParam, "Missing argument --dataDir"},
        {"empty, create", "", true, Code::InvalidParam, "Missing argument --dataDir"},
        {"missing", dir_ / "missing", false, Code::InvalidParam, "Unable to verify existence of path"},
        {"a file", file, false, Code::InvalidParam, "Invalid path for path (not dir)"},
        {"a file, create", file, true, Code::InvalidParam, "Invalid path for path (not dir)"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.what);
        EXPECT_THAT(thrown([&] { host_.setDataDir(quarn::file::Path(c.path), c.create); }),
                    quarn::test::HasError(c.code, HasSubstr(c.text)));
        // No call has succeeded yet, so a refused path must not show up as the data folder.
        EXPECT_TRUE(host_.dataDir().empty());
    }
    EXPECT_FALSE(fs::exists(dir_ / "missing"));

    // Two levels are missing, so the parent has to be created as well, and the mode of both is
    // checked below.
    const fs::path deep = dir_ / "new" / "data";
    EXPECT_EQ(host_.setDataDir(quarn::file::Path(deep), true).fsPath(), deep);
    EXPECT_TRUE(fs::is_directory(deep));
    struct stat st {};
    ASSERT_EQ(::stat(deep.c_str(), &st), 0);
    // Only the owner has access. A plain mkdir with mode 0777 under the common umask 022 would
    // give 0755 instead.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir_ / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A failure keeps the folder established before.
    EXPECT_TRUE(thrown([&] { host_.setDataDir(quarn::file::Path(file), false); }).failed());
    EXPECT_EQ(host_.dataDir().fsPath(), deep);
}

TEST_F(HostTest, DataDirMacroExpandsInAnyCaseAndOnlyOnce) {
    // No data folder yet (the --help listing runs first): the macro stays as written.
    EXPECT_EQ(host_.expandMacros("%DataDir%/scp"), "%DataDir%/scp");
    host_.setDataDir(quarn::file::Path(dir_.path()), false);
    const std::string data = dir_.path().generic_string();
    EXPECT_EQ(host_.expandMacros("%DataDir%/scp"), data + "/scp");
    // Both occurrences in one text are replaced, and the text between them stays.
    EXPECT_EQ(host_.expandMacros("%datadir%/a:%DATADIR%"), data + "/a:" + data);
    EXPECT_EQ(host_.expandMacros("no macro"), "no macro");
    // A lone percent sign begins no macro and is kept.
    EXPECT_EQ(host_.expandMacros("100%"), "100%");

    // The folder's own text is not expanded again.
    const fs::path odd = dir_ / "%DataDir%";
    fs::create_directory(odd);
    // The folder's name is the macro itself. A second pass over the result would find "%DataDir%"
    // again and put the whole path in its place once more.
    host_.setDataDir(quarn::file::Path(odd), false);
    EXPECT_EQ(host_.expandMacros("%DataDir%/x"), odd.generic_string() + "/x");
}

TEST_F(HostTest, StrictAndLenientConfigurationLoads) {
    host_.setDataDir(quarn::file::Path(dir_.path()), false);
    // With no config.json in the folder, the strict load fails, while the lenient one goes on
    // without it.
    EXPECT_THAT(thrown([&] { host_.loadConfig(false); }),
                quarn::test::HasError(Code::NotFound, HasSubstr("Missing configuration file")));
    EXPECT_THAT(thrown([&] { host_.loadConfig(true); }), quarn::test::IsOk());

    struct Case {
        const char* text;
        bool lenient;
        std::optional<Code> code;
        const char* message;
    };
    // Version 2 is the one accepted by the strict load, and a document without a version passes
    // too. Version 1 passes only the lenient load. Version 3 fails both, with a different message
    // in each. An empty `code` means success, and an empty `message` matches any text, so the
    // cut-off JSON is checked by its code alone.
    const Case cases[] = {
        {R"({"meta": {"version": 2}})", false, std::nullopt, ""},
        {R"({"net": {"port": 1443}})", false, std::nullopt, ""},
        {R"({"meta": {"version": 1}})", false, Code::InvalidState, "Configuration meta version mismatch"},
        {R"({"meta": {"version": 1}})", true, std::nullopt, ""},
        {R"({"meta": {"version": 3}})", false, Code::InvalidState, "Configuration meta version mismatch"},
        {R"({"meta": {"version": 3}})", true, Code::InvalidState, "Unsupported meta version"},
        {R"({"meta": )", false, Code::JsonParse, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.lenient ? " lenient" : " strict"));
        // The document is global: without this, values loaded by one case could still be there in
        // the next.
        quarn::conf::globalDoc().loadJson(nullptr);
        writeConfig(c.text);
        const quarn::Error e = thrown([&] { host_.loadConfig(c.lenient); });
        if (c.code) {
            EXPECT_THAT(e, quarn::test::HasError(*c.code, HasSubstr(c.message)));
        } else {
            EXPECT_THAT(e, quarn::test::IsOk());
            // Holds for the text without "meta" and for the leniently loaded version 1 as well,
            // not just where the file says 2.
            EXPECT_EQ(*config::metaVersion, 2u);
        }
    }
}

TEST_F(HostTest, ConfigRecordAtDebugFiltersSecretsAndShowsOnlyDocumentValues) {
    host_.setDataDir(quarn::file::Path(dir_.path()), false);
    writeConfig(R"({"meta": {"version": 2}, "auth": {"token": "0123456789abcdef0123456789abcdef"},
                    "services": {"dicom-scp": {"port": 11112}}, "unknown": {"x": 1}})");
    // The same file is loaded at both levels, so the level alone decides whether the "Config"
    // record appears.
    quarn::log::options().level = Level::Info;
    host_.loadConfig(false);
    EXPECT_EQ(record("Config"), nullptr);

    quarn::log::options().level = Level::Debug;
    host_.loadConfig(false);
    const auto* r = record("Config");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->level, Level::Debug);
    const Json fields(r->fields);
    // Compares the whole object: the token is masked, the "unknown" section is left out, and a
    // default value that the file does not set would make the comparison fail.
    EXPECT_EQ(fields, Json::parse(R"({"auth": {"token": "[FILTERED]"}, "meta": {"version": 2},
                                      "services": {"dicom-scp": {"port": 11112}}})"))
        << fields.dump();
    // Searches for the first half of the token, so a message that shows it cut short fails too.
    // The machine id from SetUp begins with the same digits and is covered as well.
    for (const auto& rec : capture_.records()) EXPECT_THAT(rec.message, ::testing::Not(HasSubstr("0123456789abcdef")));
}

TEST_F(HostTest, TemporaryFolderIsPrivateAndEmptiedAtStart) {
    host_.setDataDir(quarn::file::Path(dir_.path()), false);
    const fs::path temp = dir_ / "temp";
    fs::create_directory(temp);
    // Opens the folder to everyone first, so the 0700 expected below shows that an existing folder
    // is tightened too, not only a new one.
    fs::permissions(temp, fs::perms::all);
    fs::create_directories(temp / "left" / "over");
    std::ofstream(temp / "left" / "over" / "file") << "x";
    std::ofstream(temp / "stale.tmp") << "x";
    // A link inside goes, what it points to stays.
    fs::create_directory(dir_ / "outside");
    std::ofstream(dir_ / "outside" / "keep") << "x";
    fs::create_directory_symlink(dir_ / "outside", temp / "link");

    EXPECT_EQ(host_.prepareTempDir().fsPath(), temp);
    EXPECT_EQ(host_.tempDir().fsPath(), temp);
    EXPECT_TRUE(fs::is_empty(temp));
    EXPECT_TRUE(fs::exists(dir_ / "outside" / "keep"));
    struct stat st {};
    // lstat looks at the entry itself, so a link to a private folder could not pass for the
    // folder.
    ASSERT_EQ(::lstat(temp.c_str(), &st), 0);
    // The mask 07777 takes in the set-id and sticky bits, which must be clear too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // A link in the folder's place is refused and left as it is.
    fs::remove_all(temp);
    fs::create_directory_symlink(dir_ / "outside", temp);
    // Following the link would empty "outside", so the file kept there shows that nothing was
    // removed through it.
    EXPECT_THAT(thrown([&] { host_.prepareTempDir(); }), quarn::test::HasError(Code::InvalidAccess));
    EXPECT_TRUE(fs::exists(dir_ / "outside" / "keep"));
}

TEST_F(HostTest, ServicesStartOnceAndStopOnce) {
    quarn::conf::globalDoc().loadJson(Json::parse(R"({"services": {"downlink": {"path": "/tmp/d"},
                                                                   "dicom-scp": {"port": 1112}}})"));
    host_.startServices();
    host_.startServices();
    EXPECT_TRUE(host_.servicesRunning());
    EXPECT_THAT(journal_.entries(), ElementsAre("init dicom-scp", "init downlink"));
    host_.stopServices();
    host_.stopServices();
    EXPECT_FALSE(host_.servicesRunning());
    // Both services are deinitialised before either is destroyed, and in the order of their start,
    // not in reverse.
    EXPECT_THAT(journal_.entries(), ElementsAre("init dicom-scp", "init downlink", "deinit dicom-scp",
                                                "deinit downlink", "destroy dicom-scp", "destroy downlink"));
    const auto all = messages();
    EXPECT_EQ(std::count(all.begin(), all.end(), "Starting services"), 1);
    EXPECT_EQ(std::count(all.begin(), all.end(), "Stopping services"), 1);
}

TEST_F(HostTest, AFailingServiceLeavesNoneRunning) {
    test::Journal journal;
    // Needs a host of its own, because the factory is told at construction which service is to
    // fail.
    Host host(1, argv_, "Ferrow", test::standInFactory(journal, {"downlink"}));
    quarn::conf::globalDoc().loadJson(Json::parse(R"({"services": {"downlink": {"path": "/tmp/d"},
                                                                   "dicom-scp": {"port": 1112}}})"));
    EXPECT_THAT(thrown([&] { host.startServices(); }), quarn::test::HasError(Code::InvalidState));
    EXPECT_FALSE(host.servicesRunning());
    // After the failed start nothing is running, so this stop has nothing to do and must not log
    // "Stopping services".
    host.stopServices();
    const auto all = messages();
    EXPECT_EQ(std::count(all.begin(), all.end(), "Stopping services"), 0);
}

TEST_F(HostTest, ReloadRequestIsOnlyLogged) {
    quarn::conf::globalDoc().loadJson(Json::parse(R"({"net": {"port": 1443}})"));
    host_.onSignal(quarn::plat::Signal::Reload);
    host_.onSignal(quarn::plat::Signal::User1);
    // The exact list also shows that User1 leaves no record, and the document below is still the
    // one loaded before the signals.
    EXPECT_THAT(messages(), ElementsAre("Caught hup signal"));
    EXPECT_EQ(quarn::conf::globalDoc().document(), Json::parse(R"({"net": {"port": 1443}})"));
}

/// Runs waitForShutdown on a thread of its own; `stop` ends it through that thread's token.
class ShutdownWait : public HostTest {
protected:
    // The thread uses `host_` through `this`, so a test must stop it before the fixture goes. A
    // fatal assertion cannot be used in a function that returns a value, so a failed start gives
    // null and the caller asserts on it.
    std::unique_ptr<quarn::async::Thread> startWait() {
        auto thread = quarn::async::startThread("waiter", [this] { host_.waitForShutdown(true); }, std::stop_source());
        EXPECT_TRUE(thread.hasValue());
        return thread.hasValue() ? std::move(thread.value()) : nullptr;
    }
    std::vector<quarn::test::Record> resourceRecords() const {
        std::vector<quarn::test::Record> out;
        for (const auto& r : capture_.records())
            if (r.message == "Current resource usage") out.push_back(r);
        return out;
    }
};

TEST_F(ShutdownWait, StopOfTheThreadEndsTheWaitAtOnce) {
    // With an hour between records, the test sees only the one written at the start of the wait,
    // and a stop that waited out the interval would hang.
    quarn::conf::globalDoc().loadJson(Json::parse(R"({"resource_interval": "1h"})"));
    auto thread = startWait();
    ASSERT_NE(thread, nullptr);
    // Polls for up to 500 times 20 ms, that is 10 s, and goes on as soon as the first record is
    // there.
    for (int i = 0; i < 500 && resourceRecords().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(resourceRecords().size(), 1u);
    const Json fields(resourceRecords()[0].fields);
    for (const char* key : {"numThreads", "physicalMem", "virtualMem", "quarnThreads"})
        EXPECT_TRUE(fields.contains(key) && fields[key].is_number_unsigned()) << key << " in " << fields.dump();
    // The library's own threads are part of the process, so their number cannot exceed the total.
    EXPECT_GE(fields["numThreads"].get<std::uint64_t>(), fields["quarnThreads"].get<std::uint64_t>());

    EXPECT_THAT(thread->stop(true), quarn::test::IsOk());
    const auto all = messages();
    EXPECT_EQ(std::count(all.begin(), all.end(), "Stop requested"), 1);
    EXPECT_EQ(resourceRecords().size(), 1u);
}

TEST_F(ShutdownWait, ResourceRecordsFollowTheIntervalAndAShortOneIsRaisedWithAWarning) {
    quarn::conf::globalDoc().loadJson(Json::parse(R"({"resource_interval": "0s"})"));
    auto thread = startWait();
    ASSERT_NE(thread, nullptr);
    // Taken as 1 s: a few records in 3.5 s, never a flood.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_THAT(thread->stop(true), quarn::test::IsOk());
    const auto count = resourceRecords().size();
    // One record at the start and one after each second make about four in 3.5 s. The bounds of 2
    // and 6 leave room for a slow machine.
    EXPECT_GE(count, 2u);
    EXPECT_LE(count, 6u);
    std::size_t warnings = 0;
    for (const auto& r : capture_.records())
        if (r.message.starts_with("resource_interval") && r.level == Level::Warn) ++warnings;
    // The warning comes once for the whole wait, not with each record.
    EXPECT_EQ(warnings, 1u);
}

// The shutdown is triggered before the wait begins, so the request must be remembered for the wait
// to end. The child exits with 0 only if the trigger and one resource record were logged and the
// global stop was requested, otherwise with 3. std::_Exit leaves without running destructors.
TEST_F(ShutdownWait, TriggeredShutdownEndsTheWaitAndStartsTheGlobalStop) {
    // The global stop cannot be taken back: in a process of its own.
    EXPECT_EXIT(
        {
            host_.triggerShutdown();
            host_.waitForShutdown(true);
            const auto all = messages();
            const bool logged = std::count(all.begin(), all.end(), "Shutdown triggered") == 1 &&
                                std::count(all.begin(), all.end(), "Current resource usage") == 1;
            std::_Exit(logged && quarn::async::globalStopSource().stop_requested() ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace edge
