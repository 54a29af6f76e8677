// "--install": the installation-time configuration and its modes.
#include "FerrowService/test/actions/ActionsFixture.h"
#include "edgeLib/Config.h"
#include "quarnLib/test/support/ErrorMatchers.h"

#include <gmock/gmock.h>

#include <sys/stat.h>

namespace edge {
namespace {

using quarn::error::Code;
using quarn::test::HasError;
using quarn::test::IsOk;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// Runs the installation and tracing switches through the fixture's run() and judges them by what
// they leave behind: config.json, file modes, log records and the journal. Tests that need an
// earlier state write config.json into the data folder first and then compare the rewritten file.
// logged() searches the captured records, so a test that looks for the same message after several
// runs clears them in between.
class Install : public test::ActionsTest {
protected:
    // The whole message must match; a longer one that contains the text does not count.
    bool logged(const std::string& message) const {
        for (const auto& r : capture_.records())
            if (r.message == message) return true;
        return false;
    }
};

TEST_F(Install, WritesExactlyTheStampedKeysIntoANewFolder) {
    bool acted = false;
    ASSERT_THAT(run({"--install", dataArg()}, &acted), IsOk());
    EXPECT_TRUE(acted);
    // The whole document is compared, so a key too many fails as well as a missing one.
    EXPECT_EQ(configJson(), Json::parse(R"({"meta": {"version": 2}, "net": {"host": "cloud.ferrow.invalid"},
                                            "log": {"level": "Info"}})"));
    struct stat st {};
    ASSERT_EQ(::stat((data_ / "config.json").c_str(), &st), 0);
    // st_mode also carries the file type; the mask leaves the permission bits. 0600 here and 0700
    // below give access to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(data_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::is_directory(data_ / "CrashDumps"));
    // No unit without "--service".
    EXPECT_FALSE(std::filesystem::exists(unitFile()));
    EXPECT_TRUE(journal().empty());
}

TEST_F(Install, ModesSetHostAndLevelAndAnUnknownModeChangesNothing) {
    struct Case {
        const char* mode;
        const char* requested;
        const char* host;
        const char* level;
    };
    // The rows show that case does not matter and that a longer word such as "PROD-eu" still picks
    // its mode.
    const Case cases[] = {
        {"DEV", "Development config requested:", "dev.cloud.ferrow.invalid", "Debug"},
        {"develop", "Development config requested:", "dev.cloud.ferrow.invalid", "Debug"},
        {"production", "Production config requested:", "cloud.ferrow.invalid", "Info"},
        {"PROD-eu", "Production config requested:", "cloud.ferrow.invalid", "Info"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // The first two rows expect the same messages, so without clearing the second could pass
        // on the first one's records.
        capture_.sink().clear();
        ASSERT_THAT(run({"--install", dataArg(), std::string("--config.mode=") + c.mode}), IsOk());
        EXPECT_TRUE(logged(c.requested));
        EXPECT_TRUE(logged(std::string("NetHost: ") + c.host));
        EXPECT_TRUE(logged(std::string("LogLevel: ") + c.level));
        EXPECT_EQ(configJson()["net"]["host"], c.host);
        EXPECT_EQ(configJson()["log"]["level"], c.level);
    }

    // This is the file the last row, PROD-eu, left; the refused mode must not alter a byte of it.
    const std::string before = configText();
    EXPECT_THAT(run({"--install", dataArg(), "--config.mode=staging"}),
                HasError(Code::InvalidParam, "Invalid config mode: staging supported modes: production development"));
    EXPECT_EQ(configText(), before);
}

TEST_F(Install, AReinstallResetsTheModeKeysAndKeepsTheRest) {
    // An ofstream does not create folders, so the data folder has to exist first.
    std::filesystem::create_directories(data_);
    std::ofstream(data_ / "config.json") << R"({"meta": {"version": 1}, "net": {"host": "dev.cloud.ferrow.invalid",
        "port": 1443}, "log": {"level": "Debug"}, "auth": {"token": "0123456789abcdef0123456789abcdef"},
        "services": {"dicom-scp": {"port": 11112}}})";
    // No mode is given, so host and level go back to the production values, Debug to Info for one.
    ASSERT_THAT(run({"--install", dataArg()}), IsOk());
    const Json written = configJson();
    EXPECT_EQ(written["meta"]["version"], 2);
    EXPECT_EQ(written["net"]["host"], "cloud.ferrow.invalid");
    EXPECT_EQ(written["net"]["port"], 1443);
    EXPECT_EQ(written["log"]["level"], "Info");
    EXPECT_EQ(written["services"]["dicom-scp"]["port"], 11112);
    // The token is stored protected, never in clear, and reads back as it was.
    EXPECT_THAT(configText(), ::testing::Not(HasSubstr("0123456789abcdef0123456789abcdef")));
    const char* argv[1] = {"FerrowService"};
    FerrowService app(1, argv);
    // Loading the written file makes the token check below cover the whole round trip through the
    // disk.
    quarn::conf::globalDoc().load(data_ / "config.json");
    EXPECT_EQ(*config::auth::token, "0123456789abcdef0123456789abcdef");
    for (const auto& r : capture_.records())
        if (r.level == quarn::log::Level::Warn) ADD_FAILURE() << r.message;
    // Half of the token is searched for, so a record that shows it cut short fails too.
    for (const auto& r : capture_.records()) EXPECT_THAT(r.message, ::testing::Not(HasSubstr("0123456789abcdef")));
}

TEST_F(Install, DiagnosticTracingIsSwitchedOnOnceAndOffCompletely) {
    std::filesystem::create_directories(data_);
    std::ofstream(data_ / "config.json") << R"({"log": {"topics": ["Conn"]}})";
    const auto topics = [&] { return configJson()["log"]["topics"]; };

    // The second run must find the topics already there and add no duplicates.
    for (int i = 0; i < 2; ++i) ASSERT_THAT(run({"--enable-debug", dataArg()}), IsOk());
    EXPECT_EQ(topics(), Json::parse(R"(["Conn", "HL7Inbound", "HL7Outbound"])")) << configText();
    EXPECT_EQ(configJson()["log"]["level"], "Debug");

    // HL7Inbound stands in the list twice; both entries must go, and Conn must stay.
    std::ofstream(data_ / "config.json") << R"({"log": {"level": "Debug",
        "topics": ["HL7Inbound", "Conn", "HL7Outbound", "HL7Inbound"]}})";
    ASSERT_THAT(run({"--disable-debug", dataArg()}), IsOk());
    EXPECT_EQ(topics(), Json::parse(R"(["Conn"])")) << configText();
    EXPECT_EQ(configJson()["log"]["level"], "Info");

    // Both given: only enabling runs. Without config.json: NotFound.
    ASSERT_THAT(run({"--disable-debug", "--enable-debug", dataArg()}), IsOk());
    // The run before left the level at Info, so Debug comes from this one, although
    // --disable-debug stands first on its command line.
    EXPECT_EQ(configJson()["log"]["level"], "Debug");
    std::filesystem::remove(data_ / "config.json");
    EXPECT_THAT(run({"--enable-debug", dataArg()}), HasError(Code::NotFound, HasSubstr("Missing configuration file")));
}

TEST_F(Install, NoActionSwitchMeansNoAction) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"--service"}, {"--register", dataArg()}, {"--config.mode=dev", dataArg()}}) {
        // Starts as true, so the check below proves that run() set it to false.
        bool acted = true;
        EXPECT_THAT(run(args, &acted), IsOk());
        EXPECT_FALSE(acted);
    }
    // Given without an action, --register and --config.mode must not even create the data folder.
    EXPECT_FALSE(std::filesystem::exists(data_));
    EXPECT_TRUE(journal().empty());
}

} // namespace
} // namespace edge
