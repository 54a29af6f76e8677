// The plug-in's object: values by key path as text, its records, loading and
// saving with the service's schema and key store.
#include "FerrowConfig/FerrowConfig/FerrowConfig.h"
#include "edgeLib/Config.h"
#include "quarnLib/Quarn/Config.h"
#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/conf/secret.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/plat/env.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/test/support/TempFolder.h"
#include "quarnLib/test/support/fileContents.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <optional>
#include <string>

namespace conf = quarn::conf;
using quarn::string::Str;

namespace {

class PluginObject : public ::testing::Test {
protected:
    void SetUp() override {
        // The document is shared by the whole process, so values set by an earlier test would show
        // through here.
        conf::globalDoc().loadJson(nullptr);
        ASSERT_TRUE(tmp_.ok());
    }
    // Runs even when a fatal assertion ends a test early, so neither the key folder nor the
    // variable leaks into the next test.
    void TearDown() override {
        conf::globalDoc().loadJson(nullptr);
        conf::secret::setKeyFolder({});
        quarn::plat::unsetEnv("FERROWCONFIG_NET_PORT");
    }
    std::filesystem::path write(const std::string& name, const std::string& text) {
        const auto file = tmp_.path() / name;
        quarn::test::writeFile(file, text);
        return file;
    }
    // Returns a copy made while the lock is held, so the caller can compare it after the lock is
    // gone.
    nlohmann::json document() {
        const auto lock = conf::lockGlobal();
        return conf::globalDoc().document();
    }

    // Each test gets its own fixture object, and with it its own folder.
    quarn::test::TempFolder tmp_;
};

TEST_F(PluginObject, IsTheApplicationObjectUntilItEnds) {
    {
        edge::FerrowConfig config;
        ASSERT_EQ(quarn::Quarn::LibApp::running(), &config);
        EXPECT_EQ(config.name(), "FerrowConfig");
        EXPECT_EQ(config.version(), "4.3.3.493");
        EXPECT_FALSE(config.useConsole());
        EXPECT_EQ(edge::EdgeLibService::current(), &config);
    }
    // The inner block has ended the object, and both process-wide pointers must have been cleared
    // with it.
    EXPECT_EQ(quarn::Quarn::LibApp::running(), nullptr);
    EXPECT_EQ(edge::EdgeLibService::current(), nullptr);
}

TEST_F(PluginObject, ReadsTextAndMapsBooleans) {
    edge::FerrowConfig config;
    config.load(quarn::file::Path(write("c.json", R"({"log": {"timestamp": true, "prefix": "TRUE"},
                                                       "services": {"dicom-scp": {"port": 2000}}})")));
    // A JSON true reads as "1", while the text "TRUE" comes back unchanged. The last four rows but
    // the first port, and log.memory, are not in the file and show defaults.
    const struct {
        const char* path;
        const char* value;
    } reads[] = {
        {"log.timestamp", "1"},          {"log.prefix", "TRUE"},    {"log.memory", "0"},
        {"services.dicom-scp.port", "2000"}, {"net.port", "443"},   {"services.dicom-scp.path", "/scp"},
        {"meta.version", "2"},
    };
    for (const auto& r : reads) EXPECT_EQ(config.getByPath(r.path), r.value) << r.path;

    config.setByPath("log.timestamp", "false");
    EXPECT_EQ(config.getByPath("log.timestamp"), "0");
    EXPECT_FALSE(*quarn::Quarn::config::logTimestamp);

    config.setByPath("services.dicom-scp.port", "1112");
    // The text is stored as given, a JSON string and not a number; the typed field turns it into
    // 1112 when read.
    EXPECT_EQ(document()["services"]["dicom-scp"]["port"], nlohmann::json("1112"));
    EXPECT_EQ(*edge::config::dicomScp::port, 1112);
}

TEST_F(PluginObject, PathsThatNameNoFieldAreRefused) {
    edge::FerrowConfig config;
    // The three paths are a group instead of a field, a misspelt name and a wrong capital: a path
    // must match a field exactly, case included.
    for (const char* path : {"services.dicom-scp", "services.dicom-scp.prot", "Services.dicom-scp.port"}) {
        try {
            (void)config.getByPath(path);
            ADD_FAILURE() << path;
        } catch (const quarn::Error& e) {
            EXPECT_TRUE(quarn::error::is(e.code(), quarn::error::Code::NotFound));
            EXPECT_EQ(e.message().std(), std::string("Configuration field not found by path ") + path);
        }
        EXPECT_THROW(config.setByPath(path, "1"), quarn::Error) << path;
    }
    // A refused write must not leave a half-built path behind, so the document is still null.
    EXPECT_EQ(document(), nlohmann::json(nullptr));
    // This path gets past the field lookup but has no value to give, so the failure is of another
    // type than the not-found error.
    EXPECT_THROW((void)config.getByPath("auth.user"), std::bad_optional_access);
}

TEST_F(PluginObject, EnvironmentWinsUnderTheApplicationPrefix) {
    edge::FerrowConfig config;
    config.setByPath("net.port", "444");
    // The variable's name is the application name and the path in capitals, with the dot as an
    // underscore. It is looked up at each read and never stored, so 444 is back once it is unset.
    ASSERT_TRUE(quarn::plat::setEnv("FERROWCONFIG_NET_PORT", "4242"));
    EXPECT_EQ(config.getByPath("net.port"), "4242");
    quarn::plat::unsetEnv("FERROWCONFIG_NET_PORT");
    EXPECT_EQ(config.getByPath("net.port"), "444");
}

TEST_F(PluginObject, SecretsAreFilteredInRecords) {
    quarn::test::ScopedCapture capture;
    // The captured records belong to this topic, so it is switched on before the object does
    // anything.
    quarn::log::options().enabledTopics[static_cast<std::size_t>(quarn::log::Topic::FerrowConfig)] = true;
    edge::FerrowConfig config;
    const std::string token = "0123456789abcdef0123456789abcdef";
    config.setByPath("auth.token", token);
    // Only the records are filtered; the caller still gets the real token.
    EXPECT_EQ(config.getByPath("auth.token"), token);
    config.setByPath("net.host", "h.example.test");
    EXPECT_EQ(config.getByPath("net.host"), "h.example.test");
    config.save(quarn::file::Path(tmp_.path() / "config.json"));
    // A misspelt key does not show the value it was given either.
    EXPECT_THROW(config.setByPath("auth.tokne", token), quarn::Error);

    // These flags prove that the expected records were written. Without them the loop would also
    // pass on an empty capture.
    bool sawGet = false, sawSet = false, sawSave = false, sawHost = false;
    for (const auto& r : capture.sink().records()) {
        EXPECT_EQ(r.message.std().find(token), std::string::npos) << r.message;
        EXPECT_EQ(r.topic, quarn::log::Topic::FerrowConfig);
        EXPECT_FALSE(r.level.has_value());
        if (r.message == "GetByPath auth.token ... [FILTERED]") sawGet = true;
        if (r.message == "SetByPath auth.token [FILTERED]") sawSet = true;
        if (r.message == "GetByPath net.host ... h.example.test") sawHost = true;
        if (r.message.std().starts_with("Saving config") && r.message.std().find("[FILTERED]") != std::string::npos)
            sawSave = true;
    }
    EXPECT_TRUE(sawGet && sawSet && sawSave && sawHost);
}

TEST_F(PluginObject, UnsetRestoresTheDefaults) {
    edge::FerrowConfig config;
    config.setByPath("services.dicom-scp.port", "2000");
    config.setByPath("services.dicom-scp.associations.threads", "3");
    // Unlike get and set, unset accepts a group and removes all fields below it. Both values go at
    // once, and the port falls back to 1112.
    config.unsetByPath("services.dicom-scp");
    EXPECT_EQ(config.getByPath("services.dicom-scp.port"), "1112");
    EXPECT_FALSE(document()["services"].contains("dicom-scp"));
    // An unknown path is ignored here, where get and set would throw.
    config.unsetByPath("no.such.path");
}

TEST_F(PluginObject, LoadKeepsTheDocumentOnAMissingOrBrokenFile) {
    edge::FerrowConfig config;
    config.setByPath("services.dicom-scp.port", "2500");
    // A missing file is no error and changes nothing. A file that does not parse throws, but the
    // earlier values survive that too.
    config.load(quarn::file::Path(tmp_.path() / "missing.json"));
    EXPECT_EQ(config.getByPath("services.dicom-scp.port"), "2500");

    EXPECT_THROW(config.load(quarn::file::Path(write("broken.json", R"({"services": )"))), quarn::Error);
    EXPECT_EQ(config.getByPath("services.dicom-scp.port"), "2500");

    // A new object sees the same document.
    edge::FerrowConfig second;
    EXPECT_EQ(second.getByPath("services.dicom-scp.port"), "2500");
}

TEST_F(PluginObject, VersionOneIsMigratedInMemoryOnly) {
    edge::FerrowConfig config;
    const std::string v1 = R"({"meta": {"version": 1}, "net": {"port": 8443}})";
    const auto file = write("v1.json", v1);
    config.load(quarn::file::Path(file));
    EXPECT_EQ(config.getByPath("meta.version"), "2");
    EXPECT_EQ(config.getByPath("net.port"), "8443");
    // The upgrade from version 1 to 2 must not write to disk, so the file is compared with its
    // original text.
    EXPECT_EQ(quarn::test::readFile(file), v1);

    // Version 9 is above the 2 that migration ends at, and such a file is refused.
    EXPECT_THROW(config.load(quarn::file::Path(write("v9.json", R"({"meta": {"version": 9}})"))), quarn::Error);
}

TEST_F(PluginObject, SaveIsPrivateAndReadsBackAsTheServiceReadsIt) {
    // Saving the token depends on the machine id, so the test cannot run on a system without one.
    if (!std::filesystem::exists("/etc/machine-id")) GTEST_SKIP() << "no /etc/machine-id";
    const auto file = tmp_.path() / "config.json";
    const std::string token = "fedcba9876543210fedcba9876543210";
    {
        // The block ends the plug-in object before the service object below is made, so the file
        // is all that passes between them.
        edge::FerrowConfig config;
        config.setByPath("auth.token", token);
        config.setByPath("services.dicom-scp.port", "11112");
        config.save(quarn::file::Path(file));
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(quarn::test::readFile(file).find(token), std::string::npos);

    // The service's strict load of the same file, in a fresh document.
    conf::globalDoc().loadJson(nullptr);
    // Clears the key folder as well, so the load has to find the key store without help from the
    // save.
    conf::secret::setKeyFolder({});
    // The smallest service that can load a configuration; its serviceRun is not called here.
    struct Host : edge::EdgeLibService {
        Host() : EdgeLibService(0, nullptr, "Ferrow") {}
        int serviceRun() override { return 0; }
    } host;
    host.loadConfig(false, quarn::file::Path(file));
    EXPECT_EQ(*edge::config::auth::token, token);
    EXPECT_EQ(*edge::config::dicomScp::port, 11112);
}

} // namespace
