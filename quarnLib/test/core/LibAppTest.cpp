// The application object: its banner and paths, and its start and stop. A start
// changes process-wide state (signals, threads, sinks), so each start runs in a
// child process of its own, which reports through its exit status; what it
// printed is read from a file that stands in for its standard output.

#include "quarnLib/Quarn/Config.h"
#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/async/global.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/log/write.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/test/support/TempFolder.h"
#include "quarnLib/test/support/fileContents.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

namespace quarn {
namespace {

using quarn::test::readFile;
using namespace Quarn::config;

// An application whose console test starts a pool task that never ends, so that
// the default thread pool runs when init meets "--version".
class BusyApp : public Quarn::LibApp {
public:
    using LibApp::LibApp;
    // The task is started in the initialiser of a static local, so it starts once per process
    // however often the console test is asked. The static keeps the handle until the process ends,
    // and the answer itself is still the base class's.
    bool useConsole() const override {
        static std::optional<async::Task> busy = [] {
            auto task = async::startTask("busy", [] {
                for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
            });
            // No test here expects status 91, so a pool that cannot start shows as a failure
            // instead of a pass without a running pool thread.
            if (!task.hasValue()) std::_Exit(91);
            return std::optional<async::Task>(std::move(task.value()));
        }();
        return LibApp::useConsole();
    }
};

// An application object over the given arguments.
class App {
public:
    // All strings must be in place before their c_str() pointers are taken, since a later growth
    // of args_ could move them. The count comes from the size, as no null pointer closes argv_.
    explicit App(std::vector<std::string> args, bool busy = false) : args_(std::move(args)) {
        for (const auto& a : args_) argv_.push_back(a.c_str());
        const int argc = static_cast<int>(argv_.size());
        if (busy) app_ = std::make_unique<BusyApp>("Ferrow", argc, argv_.data());
        else app_ = std::make_unique<Quarn::LibApp>("Ferrow", argc, argv_.data());
    }
    Quarn::LibApp& operator*() { return *app_; }
    Quarn::LibApp* operator->() { return app_.get(); }

private:
    // Members are destroyed in reverse order, so the application goes first, while the strings and
    // pointers it was given still exist.
    std::vector<std::string> args_;
    std::vector<const char*> argv_;
    std::unique_ptr<Quarn::LibApp> app_;
};

// Sends this process's standard output to `file` (in a child, for good).
void stdoutTo(const std::filesystem::path& file) {
    // Text still buffered here would otherwise reach the file after the switch and mix with what
    // the child prints.
    std::fflush(stdout);
    // O_TRUNC lets one test use the same file for several children in turn, each starting with an
    // empty one. The duplicate made by dup2 does not carry O_CLOEXEC; only this first descriptor
    // does.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) std::_Exit(90);
    ::close(fd);
}

// A temporary folder shared with the children: death tests run the test again
// in a new process, which finds the parent's folder in the environment.
class LibAppTest : public testing::Test {
protected:
    static constexpr const char* folderVariable = "FERROW_LIBAPP_TEST_FOLDER";

    // A child leaves tmp_ empty and works in the inherited path, because output in a folder of its
    // own would not be where the parent reads it.
    void SetUp() override {
        if (const char* inherited = std::getenv(folderVariable)) {
            path_ = inherited;
            return;
        }
        tmp_.emplace();
        ASSERT_TRUE(tmp_->ok());
        path_ = tmp_->path();
        ::setenv(folderVariable, path_.c_str(), 1);
    }
    void TearDown() override {
        // Only the process that made the folder removes the variable. If it stayed set, the next
        // test in this process would take the old path for an inherited one and make no folder.
        if (tmp_) ::unsetenv(folderVariable);
    }
    std::filesystem::path out() const { return path_ / "stdout"; }
    const std::filesystem::path& folder() const { return path_; }

private:
    std::optional<test::TempFolder> tmp_;
    std::filesystem::path path_;
};

TEST_F(LibAppTest, BannerPathsAndArguments) {
    App app({"/opt/ferrow/bin/probe", "--VERSION", "--Daemon", "-h"});
    const std::string banner = app->versionBanner().std();
    // regex_match must cover the whole banner, so extra text at either end fails the test.
    EXPECT_TRUE(std::regex_match(banner, std::regex(R"(Ferrow \d+(\.\d+)* Built on: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )"
                                                    R"(\([0-9a-f]{7}, [A-Za-z]+\))")))
        << banner;
    // With a start position of 0, rfind can match only at the very beginning, so a result of 0
    // means "starts with".
    EXPECT_EQ(banner.rfind("Ferrow " + app->version().std() + " Built on: ", 0), 0u) << banner;
    EXPECT_EQ(app->runDir().toGenericUtf8(), "/opt/ferrow/bin");
    EXPECT_EQ(app->binaryName(), "probe");
    EXPECT_TRUE(app->hasArg("--version"));
    EXPECT_FALSE(app->hasArg("--versio"));
    EXPECT_FALSE(app->isConsole()); // "--daemon" in any case
    EXPECT_FALSE(app->useConsole());
    EXPECT_FALSE(app->processHelp()); // "-h" is not help
}

TEST_F(LibAppTest, AProgramStartedThroughPathRunsFromItsExecutablesFolder) {
    // A first argument that is empty or has no slash names no folder, so the expected folder and
    // binary name both come from the link to the running executable. The name is then the test
    // binary's own, not "probe".
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    for (const char* first : {"probe", ""}) {
        SCOPED_TRACE(first);
        App app({first});
        EXPECT_EQ(app->runDir().toGenericUtf8(), self.parent_path().generic_string());
        EXPECT_EQ(app->binaryName(), self.filename().string());
        EXPECT_EQ(app->expandMacros("%RunDir%/t.log"), self.parent_path().generic_string() + "/t.log");
    }
}

TEST_F(LibAppTest, AProgramStartedByARelativePathRunsFromTheFullFolder) {
    // The expected folders start from the current folder with its symbolic links resolved. From
    // there "./../probe" must give the parent folder and "sub/./probe" the folder "sub", with no
    // dot parts left.
    const auto here = std::filesystem::canonical(std::filesystem::current_path());
    const struct {
        const char* first;
        std::filesystem::path folder;
    } cases[] = {{"./probe", here}, {"./../probe", here.parent_path()}, {"sub/./probe", here / "sub"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        App app({c.first, "--x"});
        EXPECT_EQ(app->runDir().toGenericUtf8(), c.folder.generic_string());
        EXPECT_EQ(app->binaryName(), "probe");
        EXPECT_EQ(app->expandMacros("%RunDir%/t.log"), c.folder.generic_string() + "/t.log");
        // The first argument itself is rewritten to the full path, not just the run folder:
        // "./probe" becomes the current folder followed by "/probe".
        EXPECT_EQ(app->arguments().front(), (c.folder / "probe").generic_string());
    }
}

TEST_F(LibAppTest, HelpPrintsTheBannerAndTheListingAndEnds) {
    // processHelp has to end the process itself with status 0; status 3 is reached only if it
    // returns. The empty pattern puts no condition on the error output.
    EXPECT_EXIT(
        {
            stdoutTo(out());
            App app({"/opt/ferrow/bin/probe", "--install", "--HELP", "--version"});
            app->processHelp();
            std::_Exit(3);
        },
        testing::ExitedWithCode(0), "");
    const std::string text = readFile(out());
    App app({"/opt/ferrow/bin/probe"});
    EXPECT_EQ(text.rfind(app->versionBanner().std() + "\nusage:\n  <executable>  options\n\nwhere options are:\n", 0),
              0u)
        << text;
    // The leading line break in the search text pins the option to the start of a line.
    EXPECT_NE(text.find("\n  --log.level <log::Level (Info)>"), std::string::npos) << text;
}

TEST_F(LibAppTest, VersionPrintsTheBannerAndEndsAtOnceWhilePoolThreadsRun) {
    // init has to end the process with status 0 although a pool thread is still asleep in its
    // endless loop. An exit that waited for that thread would hang the test.
    EXPECT_EXIT(
        {
            stdoutTo(out());
            App app({"/opt/ferrow/bin/probe", "--VERSION"}, true);
            app->init();
            std::_Exit(3);
        },
        testing::ExitedWithCode(0), "");
    // The parent builds its own application to get the expected banner. The comparison is for
    // equality, so one banner and one line break are all that may be printed.
    App app({"/opt/ferrow/bin/probe"});
    EXPECT_EQ(readFile(out()), app->versionBanner().std() + "\n");

    // As a daemon nothing is printed.
    EXPECT_EXIT(
        {
            stdoutTo(out());
            App app({"/opt/ferrow/bin/probe", "--daemon", "--version"});
            app->init();
            std::_Exit(3);
        },
        testing::ExitedWithCode(0), "");
    // The second child emptied the file when it redirected its output, so the banner of the first
    // child cannot be left in it.
    EXPECT_EQ(readFile(out()), "");
}

TEST_F(LibAppTest, StructuredStartRecordInsteadOfTheBanner) {
    // The capture sink is registered before init because the start record is written during init.
    // Each check has its own exit status from 4 to 8, which tells from the parent's failure
    // message which one failed.
    const auto start = [this] {
        stdoutTo(out());
        auto capture = std::make_shared<test::CaptureSink>();
        log::registerSink(capture);
        App app({"/opt/ferrow/bin/probe", "--log.console_format=Structured"});
        app->init();
        // The count has to end at exactly one: a missing record and a repeated one both give
        // status 8.
        int found = 0;
        for (const auto& r : capture->records()) {
            if (r.message != "Starting app") continue;
            ++found;
            if (r.level != log::Level::Info) std::_Exit(4);
            const std::pair<const char*, std::string> expected[] = {
                {"name", "Ferrow"}, {"version", app->version().std()}};
            for (const auto& [key, value] : expected)
                if (!r.fields.contains(key) || r.fields.at(key) != value) std::_Exit(5);
            for (const char* key : {"built_timestamp", "commit", "compile_config"})
                if (!r.fields.contains(key) || !r.fields.at(key).is_string()) std::_Exit(6);
            // The record's three build fields, put together again, must give the end of the
            // banner, so the two forms of the start message cannot drift apart.
            if (!app->versionBanner().std().ends_with(" Built on: " + r.fields.at("built_timestamp").get<std::string>() +
                                                      " (" + r.fields.at("commit").get<std::string>() + ", " +
                                                      r.fields.at("compile_config").get<std::string>() + ")"))
                std::_Exit(7);
        }
        app->deinit();
        std::_Exit(found == 1 ? 0 : 8);
    };
    // The lambda ends in std::_Exit on every path, so the call does not return to the test.
    EXPECT_EXIT(start(), testing::ExitedWithCode(0), "");
    // The console sink wrote the record as one JSON line; no banner.
    const std::string text = readFile(out());
    EXPECT_EQ(text.find("Built on:"), std::string::npos) << text;
    EXPECT_NE(text.find("Starting app"), std::string::npos) << text;

    // With records of Info filtered out, neither record nor banner.
    EXPECT_EXIT(
        {
            stdoutTo(out());
            App app({"/opt/ferrow/bin/probe", "--log.console_format=Structured", "--log.level=Warn"});
            app->init();
            app->deinit();
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(readFile(out()), "");
}

TEST_F(LibAppTest, FollowsTheLogSectionUntilItStops) {
    // The test does not create the "logs" folder, so the text found at the end also shows that a
    // missing parent folder does not prevent logging.
    const std::filesystem::path logFile = folder() / "logs" / "t.log";
    // Each assignment in the child must show at once in the log options or the sink list, with its
    // own exit status on failure. The pushed argument is scoped so that it is gone before the
    // level is set to Warn. That Warn is also the final check: after deinit, Debug is assigned,
    // and a level still at Warn proves that the section is no longer followed.
    EXPECT_EXIT(
        {
            stdoutTo(out());
            App app({"/opt/ferrow/bin/probe"});
            app->init();
            if (log::sinks().size() != 1) std::_Exit(4); // the console alone: no log file configured

            {
                // A value from outside the document, announced to the watchers.
                const Scope<> pushed = app->pushArg("--log.level=Error");
                conf::globalDoc().raiseChanged(logLevel);
                if (log::options().level != log::Level::Error) std::_Exit(11);
            }
            logLevel = log::Level::Warn;
            logConsoleColor = true;
            logConsoleFormat = log::ConsoleFormat::Structured;
            logTopics = std::vector<log::Topic>{log::Topic::Conn};
            logLocation = true; // read at the next start only
            if (log::options().level != log::Level::Warn || !log::options().consoleColor ||
                log::options().consoleFormat != log::ConsoleFormat::Structured ||
                !log::isTopicEnabled(log::Topic::Conn) || log::options().location)
                std::_Exit(5);

            logFilePath = file::Path(logFile);
            const auto withFile = log::sinks();
            if (withFile.size() != 2) std::_Exit(6);
            logFileMaxSize = util::Size(1 << 20); // the same sink, reconfigured
            if (log::sinks() != withFile) std::_Exit(7);
            QUARN_LOG(log::Level::Error, "into the file");
            logFilePath = file::Path(""); // no file any more
            if (log::sinks().size() != 1) std::_Exit(8);

            app->deinit();
            app->deinit(); // finds everything stopped
            if (!log::sinks().empty()) std::_Exit(9);
            logLevel = log::Level::Debug; // no longer followed
            std::_Exit(log::options().level == log::Level::Warn ? 0 : 10);
        },
        testing::ExitedWithCode(0), "");
    // The child removed the file sink before it ended, but the file and its text stay. It must
    // hold the opening line with the banner as well as the record.
    const std::string text = readFile(logFile);
    App app({"/opt/ferrow/bin/probe"});
    EXPECT_NE(text.find("Started " + app->versionBanner().std() + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("into the file"), std::string::npos) << text;
}

TEST_F(LibAppTest, LogFileFromTheCommandLineWithTheRunFolder) {
    // The program path lies in the shared folder, so %RunDir% expands to that folder and the log
    // lands where the parent reads it. No program needs to exist there.
    EXPECT_EXIT(
        {
            stdoutTo(out());
            const std::string program = (folder() / "probe").string();
            App app({program, "--log.file_path=%RunDir%/t.log"});
            app->init();
            QUARN_LOG(log::Level::Warn, "first record");
            app->deinit();
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
    App app({"/opt/ferrow/bin/probe"});
    const std::string text = readFile(folder() / "t.log");
    EXPECT_NE(text.find("Started " + app->versionBanner().std() + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("first record"), std::string::npos) << text;
}

TEST_F(LibAppTest, AnOverrideThatDoesNotReadStopsTheStart) {
    // Both conditions must hold: status 3, which only the catch block gives, and the message on
    // the error output. The expected text is a regular expression, hence the escaped dots in the
    // option's name.
    EXPECT_EXIT(
        {
            App app({"/opt/ferrow/bin/probe", "--log.file_max_size=10M"});
            try {
                app->init();
            } catch (const Error& e) {
                std::fprintf(stderr, "refused: %s\n", e.message().c_str());
                // std::_Exit does not write out stdio buffers, so the message is flushed by hand
                // before it.
                std::fflush(stderr);
                std::_Exit(3);
            }
            std::_Exit(0);
        },
        testing::ExitedWithCode(3),
        "refused: The command-line value '10M' of log\\.file_max_size does not read: Unknown unit in size 10M");
}

} // namespace
} // namespace quarn
