// Service control against a unit folder and a stand-in systemctl of the test's own.

#include "quarnLib/error/systemCode.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/plat/service/serviceControl.h"
#include "quarnLib/plat/systemError.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/test/support/TempFolder.h"
#include "quarnLib/test/support/fileContents.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using quarn::test::readFile;
using quarn::test::writeFile;
using quarn::Error;
using quarn::plat::ServiceControlOptions;
using quarn::plat::ServiceStartType;
using quarn::string::Str;

// Looked for at a fixed path. Where it is missing, the script skips handing over enable and the
// install test skips its is-enabled check, so the tests run without it too.
const char* const realSystemctl = "/usr/bin/systemctl";

// A folder holding root/etc/systemd/system (the unit folder) and a stand-in
// systemctl that logs its calls to "calls". Each is-active answers the first line
// of "states" and drops it unless it is the last; "fail-<verb>" makes <verb> fail;
// kill makes the unit inactive; enable goes to the real systemctl under --root.
class ServiceControlTest : public testing::Test {
protected:
    // Points the options at the test's own folder and script, so the operations under test work on
    // neither the host's units nor its manager. googletest builds a new fixture for each test, so
    // calls, states and fail- files do not carry over.
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        root = dir / "root";
        fs::create_directories(root / "etc/systemd/system");
        const fs::path script = dir / "systemctl";
        // A call is logged before its verb is looked at, so a refused call counts too. is-active
        // ends with the status of its comparison: 0 for active, 1 for any other state. With states
        // "active\ninactive\n" the first check prints active and deletes that line; the second and
        // later checks print inactive. exec replaces the script, so the exit status of the real
        // systemctl becomes that of the enable call.
        writeFile(script, "#!/bin/bash\n"
                          "d='" + dir.path().string() + "'\n"
                          "echo \"$*\" >>\"$d/calls\"\n"
                          "verb=$1\n"
                          "if [ \"$verb\" = is-active ]; then\n"
                          "  s=inactive\n"
                          "  if [ -s \"$d/states\" ]; then\n"
                          "    s=$(head -n1 \"$d/states\")\n"
                          "    [ \"$(wc -l <\"$d/states\")\" -gt 1 ] && sed -i 1d \"$d/states\"\n"
                          "  fi\n"
                          "  echo \"$s\"; [ \"$s\" = active ]; exit\n"
                          "fi\n"
                          "[ -e \"$d/fail-$verb\" ] && exit 1\n"
                          "[ \"$verb\" = kill ] && echo inactive >\"$d/states\"\n"
                          "if [ \"$verb\" = enable ] && [ -x " + std::string(realSystemctl) + " ]; then\n"
                          "  exec " + realSystemctl + " --root=\"$d/root\" enable \"$2\" >/dev/null 2>&1\n"
                          "fi\n"
                          "exit 0\n");
        // The script is run by its path, which needs the execute bit; a newly written file does
        // not have it.
        fs::permissions(script, fs::perms::owner_all);
        // Lies under root so that the real systemctl, given --root, finds the same unit file.
        options.unitFolder = quarn::file::Path(root / "etc/systemd/system");
        options.systemctl = quarn::file::Path(script);
        options.checkInterval = std::chrono::milliseconds(1);
        // Replaces the real check, so that results do not depend on the user who runs the tests.
        options.isElevated = [] { return true; };
        // Tests compare progress messages such as "Starting svc", so the level is set here and not
        // left at whatever it was.
        quarn::log::setLevel(quarn::log::Level::Info);
    }
    fs::path unitFile() const { return root / "etc/systemd/system/svc.service"; }
    // Operations on "svc" look for this file and fail with "OpenService failed" when it is absent.
    // The script does not read it, so a bare section header will do.
    void installUnit() const { writeFile(unitFile(), "[Unit]\n"); }
    // Each state must end in a newline. The script counts newlines, so "active\ninactive" would
    // count as one line and active would be answered for ever.
    void setStates(const std::string& lines) const { writeFile(dir / "states", lines); }
    std::string calls() const { return readFile(dir / "calls"); }
    // Compares whole lines, so the verb, its flags and the unit name must all match for a call to
    // count.
    int count(const std::string& call) const {
        std::istringstream in(calls());
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line == call;
        return n;
    }
    std::vector<Str> messages() const {
        std::vector<Str> out;
        for (const auto& r : capture.records()) out.push_back(r.message);
        return out;
    }

    quarn::test::ScopedCapture capture;
    quarn::test::TempFolder dir{{}, "svc-control"};
    fs::path root;
    ServiceControlOptions options;
};

// Runs the operations without elevation and then checks that nothing was left behind: no unit file
// and no logged call.
TEST_F(ServiceControlTest, EveryOperationNeedsElevationFirst) {
    options.isElevated = [] { return false; };
    const quarn::file::Path exe("/usr/bin/ferrow");
    // The operations run while this array is initialised, in the order of its rows; the loop below
    // looks at results that already exist.
    struct Case {
        const char* what;
        Error result;
        const char* message;
    } cases[] = {
        {"install", quarn::plat::installService("svc", "Svc", "", exe, {}, ServiceStartType::Auto, {}, options), ""},
        {"start", quarn::plat::startService("svc", options), ""},
        {"stop", quarn::plat::stopService("svc", exe, options), ""},
        {"uninstall", quarn::plat::uninstallService("svc", exe, options), "Must be admin to uninstall services"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.result.is(quarn::error::Code::ElevationRequired)) << c.what;
        // Pins the number beside the enumerator, so that renumbering the codes fails here.
        EXPECT_EQ(c.result.code().value(), 70) << c.what;
        EXPECT_EQ(c.result.message(), c.message) << c.what;
    }
    // The script creates this file at its first call, so its absence shows that systemctl was not
    // run.
    EXPECT_FALSE(fs::exists(dir / "calls"));
    EXPECT_FALSE(fs::exists(unitFile()));
}

TEST_F(ServiceControlTest, InstallWritesTheUnitReloadsAndEnables) {
    const Error e = quarn::plat::installService("svc", "Ferrow gateway", "Moves images", "/opt/ferrow/ferrow",
                                                {"--daemon", "--dataDir=/var/lib/ferrow"}, ServiceStartType::Auto, {},
                                                options);
    ASSERT_FALSE(e.failed()) << e.what();
    const std::string unit = readFile(unitFile());
    // The executable and each argument are quoted as separate words, and the newline in the
    // searched text shows that nothing follows the last one.
    EXPECT_NE(unit.find("ExecStart=\"/opt/ferrow/ferrow\" \"--daemon\" \"--dataDir=/var/lib/ferrow\"\n"),
              std::string::npos)
        << unit;
    EXPECT_NE(unit.find("Description=Ferrow gateway\n"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(unitFile().c_str(), &st), 0);
    // The mask drops the file type bits. The rest must be exactly 0644: written by the owner,
    // readable by everyone.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // One comparison fixes both the set of calls and their order: the manager reloads before the
    // unit is enabled, and nothing is started.
    EXPECT_EQ(calls(), "daemon-reload\nenable svc.service\n");
    // One copy of the records: the iterators of two copies do not compare.
    const std::vector<Str> logged = messages();
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back(), "svc is installed");
    EXPECT_NE(std::find(logged.begin(), logged.end(),
                        "Creating service \"/opt/ferrow/ferrow\" \"--daemon\" \"--dataDir=/var/lib/ferrow\""),
              logged.end());

    if (::access(realSystemctl, X_OK) == 0) {
        const std::string command =
            std::string(realSystemctl) + " --root='" + root.string() + "' is-enabled svc.service >'" +
            (dir / "enabled").string() + "' 2>/dev/null";
        // The script passed enable on with the same --root, so this asks the real systemctl
        // whether the written unit could be enabled. system() returns a wait status, which is 0
        // for a command that exited with 0.
        EXPECT_EQ(std::system(command.c_str()), 0);
        EXPECT_EQ(readFile(dir / "enabled"), "enabled\n");
    }

    // A second install changes nothing.
    writeFile(dir / "calls", "");
    // Uses another display name and executable, so an overwrite would show in the unit text. The
    // call log was emptied just before, so an empty log now means that this install made no call.
    const Error again = quarn::plat::installService("svc", "Other", "", "/opt/other", {}, ServiceStartType::Auto, {},
                                                    options);
    EXPECT_EQ(again.code(), quarn::error::systemCode(EEXIST));
    EXPECT_EQ(again.message(), "CreateService failed");
    EXPECT_EQ(readFile(unitFile()), unit);
    EXPECT_EQ(calls(), "");
}

// Each row has one fault: a quote or control character in an argument, a relative executable, or a
// name that is empty or holds a slash.
TEST_F(ServiceControlTest, InstallRefusesBadInputBeforeTouchingAnything) {
    struct Case {
        const char* name;
        std::vector<Str> arguments;
        const char* executable;
    } cases[] = {
        {"svc", {"--dataDir=/var/lib/\"x"}, "/opt/ferrow"},
        {"svc", {"--dataDir=/var/lib/'x"}, "/opt/ferrow"},
        {"svc", {"--dataDir=/var/lib/x\ny"}, "/opt/ferrow"},
        {"svc", {"--dataDir=/var/lib/x\ty"}, "/opt/ferrow"},
        {"svc", {}, "relative/ferrow"},
        {"../svc", {}, "/opt/ferrow"},
        {"a/b", {}, "/opt/ferrow"},
        {"", {}, "/opt/ferrow"},
    };
    for (const auto& c : cases) {
        const Error e = quarn::plat::installService(c.name, "Svc", "", c.executable, c.arguments,
                                                    ServiceStartType::Demand, {}, options);
        EXPECT_TRUE(e.is(quarn::error::Code::InvalidParam)) << c.name << " " << e.what();
    }
    // Checked once after the loop, which covers the rows together: a file or a call left by one of
    // them would still be there.
    EXPECT_TRUE(fs::is_empty(root / "etc/systemd/system"));
    EXPECT_FALSE(fs::exists(dir / "calls"));
}

TEST_F(ServiceControlTest, MissingManagerOrService) {
    // Changes a copy, since the checks further down need the real folder again.
    ServiceControlOptions noFolder = options;
    noFolder.unitFolder = quarn::file::Path(dir / "none");
    Error e = quarn::plat::startService("svc", noFolder);
    EXPECT_EQ(e.message(), "OpenSCManager failed");
    EXPECT_EQ(e.code(), quarn::error::systemCode(ENOENT));

    // Now the folder exists but the unit does not. Both failures carry ENOENT, so the message
    // alone tells a missing folder from a missing unit.
    e = quarn::plat::startService("svc", options);
    EXPECT_EQ(e.message(), "OpenService failed");
    EXPECT_EQ(e.code(), quarn::error::systemCode(ENOENT));
    e = quarn::plat::stopService("svc", std::nullopt, options);
    EXPECT_EQ(e.message(), "OpenService failed");

    // Uninstalling what is not there: success with an executable, the stop's Error without.
    EXPECT_FALSE(quarn::plat::uninstallService("svc", quarn::file::Path("/opt/ferrow"), options).failed());
    EXPECT_EQ(quarn::plat::uninstallService("svc", std::nullopt, options).message(), "OpenService failed");
}

struct StartCase {
    const char* name;
    const char* states;
    bool failStart;
    int code; // 0 for success, else the error::Code
    const char* message;
    // Calls of systemctl start, refused ones included, since the script logs before it fails.
    int starts;
    // Must be the final record. In the failing cases it is an earlier step, such as "Starting
    // svc": the failure comes back in the Error and adds no record after it.
    const char* lastLog;
};

// googletest finds this through the namespace of StartCase; without it a failing case would be
// shown as raw bytes.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ServiceStartTest : public ServiceControlTest, public testing::WithParamInterface<StartCase> {};

// In FirstAttempt the first check answers inactive, one start follows, and the checks then read
// activating, activating, active: success with one start. AlreadyRunning reads active at the first
// check and sends no start.
TEST_P(ServiceStartTest, FollowsTheStateChecks) {
    const StartCase& c = GetParam();
    installUnit();
    setStates(c.states);
    if (c.failStart) writeFile(dir / "fail-start", "");
    const Error e = quarn::plat::startService("svc", options);
    EXPECT_EQ(e.code().value(), c.code) << e.what();
    if (c.code != 0) {
        EXPECT_EQ(e.message(), c.message);
    }
    EXPECT_EQ(count("start --no-block svc.service"), c.starts);
    // Must stop the test here, because back() on an empty vector is undefined.
    ASSERT_FALSE(messages().empty());
    EXPECT_EQ(messages().back(), c.lastLog);
}

// NeverRuns and Refused separate two failures. Starts that are accepted but do not lead to active
// are repeated, five in total, and end in ServiceStart; a start that systemctl itself refuses ends
// at once in ServiceControl. The last argument turns the row names into test names, so they must
// be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceStartTest,
    testing::Values(
        StartCase{"AlreadyRunning", "active\n", false, 0, "", 0, "Open service svc"},
        StartCase{"FirstAttempt", "inactive\nactivating\nactivating\nactive\n", false, 0, "", 1,
                  "svc started after 1 attempt(s)"},
        StartCase{"SecondAttempt", "inactive\nfailed\ninactive\nactive\n", false, 0, "", 2,
                  "svc started after 2 attempt(s)"},
        StartCase{"NeverRuns", "inactive\n", false, static_cast<int>(quarn::error::Code::ServiceStart),
                  "Failed to verify running state of service svc 1", 5, "Starting svc"},
        StartCase{"Refused", "inactive\n", true, static_cast<int>(quarn::error::Code::ServiceControl),
                  "Failed to start svc", 1, "Open service svc"}),
    [](const auto& info) { return std::string(info.param.name); });

struct StopCase {
    const char* name;
    const char* states;
    // Whether stopService is given the executable's path. The rows expect a kill only where it is.
    bool withExecutable;
    int code;
    const char* message;
    int stops;
    int kills;
    const char* lastLog;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class ServiceStopTest : public ServiceControlTest, public testing::WithParamInterface<StopCase> {};

// Runs one stop against scripted states. The stop call alone does not alter what the script
// answers; the states text moves on with each check, and kill overwrites it with inactive.
TEST_P(ServiceStopTest, FollowsTheStateChecks) {
    const StopCase& c = GetParam();
    installUnit();
    setStates(c.states);
    std::optional<quarn::file::Path> exe;
    if (c.withExecutable) exe = quarn::file::Path("/opt/ferrow/ferrow");
    const Error e = quarn::plat::stopService("svc", exe, options);
    EXPECT_EQ(e.code().value(), c.code) << e.what();
    if (c.code != 0) {
        EXPECT_EQ(e.message(), c.message);
    }
    EXPECT_EQ(count("stop --no-block svc.service"), c.stops);
    EXPECT_EQ(count("kill --signal=SIGKILL svc.service"), c.kills);
    ASSERT_FALSE(messages().empty());
    EXPECT_EQ(messages().back(), c.lastLog);
}

// NeverStops and KilledBeforeTheLastPass both stay at active after one stop call. Without an
// executable the result is ServiceStop and no kill. With one, SIGKILL is sent once, the script
// then answers inactive, and the fifth attempt succeeds.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceStopTest,
    testing::Values(StopCase{"NotRunning", "inactive\n", false, 0, "", 0, 0, "Open service svc"},
                    StopCase{"Stops", "active\ndeactivating\ndeactivating\ninactive\n", false, 0, "", 1, 0,
                             "svc stopped after 1 attempt(s)"},
                    StopCase{"NeverStops", "active\n", false, static_cast<int>(quarn::error::Code::ServiceStop),
                             "Failed to verify stopped state of service svc 4", 1, 0, "Stopping svc"},
                    StopCase{"KilledBeforeTheLastPass", "active\n", true, 0, "", 1, 1,
                             "svc stopped after 5 attempt(s)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceControlTest, UninstallStopsDisablesAndRemoves) {
    installUnit();
    // Running at the first check and stopped at the second, so a single stop call is enough.
    setStates("active\ninactive\n");
    const Error e = quarn::plat::uninstallService("svc", std::nullopt, options);
    ASSERT_FALSE(e.failed()) << e.what();
    EXPECT_FALSE(fs::exists(unitFile()));
    // The whole log is compared, so the order counts: check, stop, check again, and only then
    // disable and reload.
    EXPECT_EQ(calls(), "is-active svc.service\nstop --no-block svc.service\nis-active svc.service\n"
                       "disable svc.service\ndaemon-reload\n");
    EXPECT_EQ(messages().back(), "svc is removed");

    // A refused disable keeps the unit file.
    installUnit();
    // The states file still holds its last line, inactive, so this uninstall needs no stop and
    // gets as far as the refused disable.
    writeFile(dir / "fail-disable", "");
    EXPECT_EQ(quarn::plat::uninstallService("svc", std::nullopt, options).message(), "DeleteService failed");
    EXPECT_TRUE(fs::exists(unitFile()));
}

} // namespace
