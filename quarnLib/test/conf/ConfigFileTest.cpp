// Loading and saving the configuration document: replacement, prefixes, the stored
// file's exact form, and secrets that never reach the file in clear.
#include "quarnLib/conf/Doc.h"
#include "quarnLib/conf/secret.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/file/readAll.h"
#include "quarnLib/test/conf/TestSchema.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/test/support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace conf = quarn::conf;
namespace fs = std::filesystem;
using quarn::string::Str;

namespace {

class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        file_ = dir_ / "config.json";
        std::ofstream(dir_ / "machine-id") << "0123456789abcdef0123456789abcdef\n";
        conf::secret::setMachineIdFile(dir_ / "machine-id");
        conf::globalDoc().loadJson(nullptr);
    }
    void TearDown() override {
        conf::globalDoc().loadJson(nullptr);
        conf::secret::setMachineIdFile({});
        conf::secret::setKeyFolder({});
    }
    void write(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }
    Str read() { return quarn::file::readAll(file_).value(); }

    ftest::App app_{{"probe"}};
    quarn::test::TempFolder dir_{{}, "ferrow-conf"};
    fs::path file_;
};

TEST_F(ConfigFile, LoadReplacesAndAPrefixLoadCreatesTheSections) {
    conf::globalDoc().loadJson({{"ftest", {{"host", "h"}}}});
    write(R"({"ftest": {"level": "Error"}})");
    conf::globalDoc().load(file_);
    EXPECT_EQ(*ftest::level, quarn::log::Level::Error);
    EXPECT_EQ(*ftest::host, "cloud.example"); // replaced, not merged

    conf::globalDoc().loadJson(nullptr);
    conf::globalDoc().loadBody(R"({"threads": 9})", "ftest.svc-a.associations");
    EXPECT_EQ(*ftest::threads, 9u);
}

TEST_F(ConfigFile, LoadErrors) {
    write("{ // comment\n \"ftest\": {} }");
    try {
        conf::globalDoc().load(file_);
        FAIL();
    } catch (const quarn::Error& e) {
        EXPECT_TRUE(e.is(quarn::error::Code::JsonParse));
    }
    EXPECT_THROW(conf::globalDoc().load(dir_ / "missing.json"), quarn::Error);
}

TEST_F(ConfigFile, SavedFileHasTheExactForm) {
    conf::save(file_);
    EXPECT_EQ(read(), "null"); // nothing written

    write(R"({"fversion": 3, "ftest": {"svc-a": {"associations": {"threads": 7}}, "port": 104,
              "level": "Warn", "host": "héllo ☃", "undescribed": 1}, "other": true})");
    conf::globalDoc().load(file_);
    conf::save(file_);
    // The same text as json.dumps(value, indent=4, sort_keys=True, ensure_ascii=False).
    EXPECT_EQ(read(), R"({
    "ftest": {
        "host": "héllo ☃",
        "level": "Warn",
        "port": 104,
        "svc-a": {
            "associations": {
                "threads": 7
            }
        }
    },
    "fversion": 3
})");
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigFile, SecretsAreStoredProtectedAndReadBackInClear) {
    const std::string token = "tok-5ecret-value";
    write(R"({"ftest": {"auth": {"token": ")" + token + R"("}}})"); // clear in the file (for example by hand)
    conf::globalDoc().load(file_);
    EXPECT_EQ(*ftest::token, token);
    conf::save(file_);
    EXPECT_EQ(read().find(token), Str::npos); // protected on the next save
    EXPECT_EQ(conf::globalDoc().__render().find(token), Str::npos);
    EXPECT_NE(conf::globalDoc().__render().find("[FILTERED]"), Str::npos);

    conf::globalDoc().loadJson(nullptr);
    conf::globalDoc().load(file_);
    EXPECT_EQ(*ftest::token, token); // reloads equal

    // The same file on a machine with another id: loads without the token, no crash,
    // a warning that names the field but not the value.
    std::ofstream(dir_ / "machine-id") << "ffffffffffffffffffffffffffffffff\n";
    quarn::test::ScopedCapture capture;
    quarn::log::options().level = quarn::log::Level::Warn;
    conf::globalDoc().load(file_);
    EXPECT_EQ(*ftest::token, ""); // unset: the initial value
    bool warned = false;
    for (const auto& r : capture.records()) {
        EXPECT_EQ(r.message.find(token), Str::npos);
        warned = warned || r.message.find("ftest.auth.token") != Str::npos;
    }
    EXPECT_TRUE(warned);
}

TEST_F(ConfigFile, FilteredValuesAndDumps) {
    conf::globalDoc().loadJson({{"ftest", {{"auth", {{"token", "abc"}}}, {"host", "h"}}}});
    const auto flat = conf::globalDoc().filteredDocValues();
    ASSERT_EQ(flat.size(), 2u);
    EXPECT_EQ(flat.at("ftest.auth.token"), "[FILTERED]");
    EXPECT_EQ(flat.at("ftest.host"), "h");

    const auto display = conf::globalDoc().__toJson(true, false);
    EXPECT_EQ(display["ftest"]["auth"]["user"], "[FILTERED]"); // also without a document value
    EXPECT_EQ(display["ftest"]["port"], 443);                   // the initial value
    EXPECT_EQ(conf::getJsonByPath("ftest.host", false), "h");
    EXPECT_THROW(conf::getJsonByPath("ftest.port", false), quarn::Error); // not in the stored form
}

} // namespace
