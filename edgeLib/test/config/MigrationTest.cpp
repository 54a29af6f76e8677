// The schema migration: version 1 becomes 2 in memory only, a document without a
// version counts as 2, and every other version is refused.
#include "edgeLib/Config.h"
#include "edgeLib/test/config/EdgeConfigTest.h"
#include "quarnLib/conf/secret.h"
#include "quarnLib/file/readAll.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <string_view>

namespace edge {
namespace {

namespace conf = quarn::conf;
using quarn::error::Code;
using quarn::log::Level;
using quarn::test::HasError;
using quarn::test::IsOk;
using Json = nlohmann::json;

// Runs Config::migrate on documents loaded from a real file and checks what it changes, logs and
// refuses. Each test writes config.json through load, calls migrate, and then compares up to four
// views: the field, the version held in the document, the file's text and the captured log
// records. This constant is the start of the one record a migration writes, and the tests find
// that record by it.
constexpr std::string_view migrating = "Migrating config to version 2";

class Migration : public test::EdgeConfigTest {
protected:
    void SetUp() override {
        EdgeConfigTest::SetUp();
        ASSERT_TRUE(dir_.ok());
        file_ = dir_ / "config.json";
        std::ofstream(dir_ / "machine-id") << "0123456789abcdef0123456789abcdef\n";
        // The machine id comes from the test's own folder, so nothing depends on the host's. It is
        // set before a test loads its first file.
        conf::secret::setMachineIdFile(dir_ / "machine-id");
    }
    void TearDown() override {
        conf::secret::setMachineIdFile({});
        conf::secret::setKeyFolder({});
        EdgeConfigTest::TearDown();
    }

    /// Writes config.json and loads it into the document.
    void load(const std::string& text) {
        // The stream is a temporary and closes at the end of this statement, so the text is on
        // disk before the load reads it. Binary mode keeps the line ends, which fileText is later
        // compared with.
        std::ofstream(file_, std::ios::binary) << text;
        conf::globalDoc().load(file_);
    }
    std::string fileText() const { return quarn::file::readAll(file_).value(); }

    /// The records whose message begins with `prefix`.
    std::vector<quarn::test::Record> recordsStartingWith(std::string_view prefix) const {
        std::vector<quarn::test::Record> out;
        for (auto& r : capture_.records())
            if (std::string_view(r.message).starts_with(prefix)) out.push_back(r);
        return out;
    }
    /// The version the document itself holds (null when none).
    static Json storedVersion() {
        const auto lock = conf::lockGlobal();
        const Json& doc = conf::globalDoc().document();
        // The raw document is read because config::metaVersion answers 2 by default and would hide
        // that no version is stored.
        if (!doc.is_object() || !doc.contains("meta") || !doc["meta"].contains("version")) return nullptr;
        return doc["meta"]["version"];
    }

    quarn::test::TempFolder dir_{{}, "edge-migrate"};
    std::filesystem::path file_;
    quarn::test::ScopedCapture capture_;
};

TEST_F(Migration, VersionOneBecomesTwoInMemoryAndTheFileStaysAsItWas) {
    const std::string v1 = "{\"meta\": {\"version\": 1},\n \"auth\": {\"token\": \"tok-Zq81-secret\"},\n"
                           " \"services\": {\"dicom-scp\": {\"port\": 2000}}}\n";
    load(v1);
    quarn::log::options().level = Level::Info;
    ASSERT_THAT(thrown([] { Config::migrate(); }), IsOk());

    const auto records = recordsStartingWith(migrating);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Info);
    const std::string message = records[0].message;
    EXPECT_THAT(message, testing::Not(testing::HasSubstr("tok-Zq81-secret")));
    // One blank, then the display form, indented by 4 and taken before the change.
    ASSERT_TRUE(message.starts_with(std::string(migrating) + " {\n    \"auth\": {")) << message;
    // The prefix has 29 characters, so the JSON starts at index 30, after the one blank.
    const Json dump = Json::parse(message.substr(migrating.size() + 1));
    EXPECT_EQ(dump["meta"]["version"], 1);
    EXPECT_EQ(dump["auth"]["token"], "[FILTERED]");
    EXPECT_EQ(dump["services"]["dicom-scp"]["port"], 2000);

    EXPECT_EQ(*config::metaVersion, 2u);
    EXPECT_EQ(storedVersion(), 2);
    // The new version is in memory only: the file keeps its old bytes until something saves the
    // document.
    EXPECT_EQ(fileText(), v1);
}

TEST_F(Migration, BelowInfoNoRecordIsBuiltAndTheVersionStillChanges) {
    load(R"({"meta": {"version": 1}})");
    quarn::log::options().level = Level::Warn;
    ASSERT_THAT(thrown([] { Config::migrate(); }), IsOk());
    EXPECT_TRUE(recordsStartingWith(migrating).empty());
    EXPECT_EQ(*config::metaVersion, 2u);
}

TEST_F(Migration, DocumentWithoutVersionCountsAsTwo) {
    // The three texts lack the version at different depths: no "meta", an empty "meta", and an
    // empty document.
    for (const char* text : {R"({"services": {"dicom-scp": {"port": 2000}}})", R"({"meta": {}})", "{}"}) {
        SCOPED_TRACE(text);
        load(text);
        EXPECT_EQ(*config::metaVersion, 2u);
        EXPECT_THAT(thrown([] { Config::migrate(); }), IsOk());
        EXPECT_TRUE(storedVersion().is_null()); // nothing written
    }
    EXPECT_TRUE(recordsStartingWith(migrating).empty());
}

TEST_F(Migration, EveryOtherVersionIsRefusedAndLeftAsLoaded) {
    quarn::log::options().level = Level::Info;
    for (const unsigned version : {3u, 0u, 7u}) {
        SCOPED_TRACE(version);
        load("{\"meta\": {\"version\": " + std::to_string(version) + "}}");
        // The message names the version that was found, and the check below shows that a refusal
        // does not rewrite it.
        EXPECT_THAT(thrown([] { Config::migrate(); }),
                    HasError(Code::InvalidState, "Unsupported meta version " + std::to_string(version)));
        EXPECT_EQ(storedVersion(), version);
    }
    EXPECT_TRUE(recordsStartingWith(migrating).empty());
}

TEST_F(Migration, OverridePinningVersionOneIsStillRefused) {
    load(R"({"meta": {"version": 2}})");
    const auto arg = app_.pushArg("--meta.version=1");
    // The document's own 2 would pass, but the command line wins over it. Migration writes only to
    // the document, so it cannot lift a version pinned this way.
    EXPECT_THAT(thrown([] { Config::migrate(); }), HasError(Code::InvalidState, "Unsupported meta version 1"));
    EXPECT_EQ(storedVersion(), 2);
}

} // namespace
} // namespace edge
