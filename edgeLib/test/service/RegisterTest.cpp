// Device registration: a new token only when none is configured, the attempts, and
// what config.json holds afterwards. The cloud is a stand-in heartbeat here.
#include "edgeLib/Config.h"
#include "edgeLib/EdgeLibService.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/conf/secret.h"
#include "quarnLib/file/readAll.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace edge {
namespace {

using quarn::error::Code;
using quarn::log::Level;
using ::testing::HasSubstr;

/// A host whose heartbeat fails `failures` times before it succeeds.
class FakeCloudHost : public EdgeLibService {
public:
    FakeCloudHost(int argc, const char* const* argv, int failures)
        : EdgeLibService(argc, argv, "Ferrow"), failures_(failures) {}
    int serviceRun() override { return 0; }

    // One entry per attempt, failed ones included. tokensSeen grows in step, so the same index in
    // both belongs to the same attempt.
    std::vector<std::map<quarn::string::Str, quarn::string::Str>> sent;
    std::vector<std::string> tokensSeen;
    bool prepared = false;

protected:
    void prepareCloudLink() override { prepared = true; }
    // Records the call before deciding whether to throw, so the size of sent is the number of the
    // current attempt. With failures_ at 1, the first call sees size 1 and throws, the second sees
    // 2 and returns.
    void sendRegistrationHeartbeat(const std::map<quarn::string::Str, quarn::string::Str>& params) override {
        sent.push_back(params);
        tokensSeen.push_back(*config::auth::token);
        if (static_cast<int>(sent.size()) <= failures_)
            throw quarn::makeError(Code::ConnectFailed, "cloud unreachable");
    }

private:
    int failures_;
};

class Register : public ::testing::Test {
protected:
    // The configuration document, the machine id file and the log options are shared by the whole
    // process, so they are set before a test creates its host.
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        quarn::conf::globalDoc().loadJson(nullptr);
        std::ofstream(dir_ / "machine-id") << "0123456789abcdef0123456789abcdef\n";
        quarn::conf::secret::setMachineIdFile(dir_ / "machine-id");
        // The starting file holds no token, so the first registration in a test has to create one.
        std::ofstream(dir_ / "config.json") << R"({"meta": {"version": 2}, "net": {"host": "127.0.0.1"}})";
        quarn::log::options().level = Level::Debug;
    }
    // Resets the shared settings, because the machine id path points into this test's own folder.
    void TearDown() override {
        quarn::conf::globalDoc().loadJson(nullptr);
        quarn::conf::secret::setMachineIdFile({});
        quarn::conf::secret::setKeyFolder({});
    }

    /// Runs the registration of a host whose cloud fails `failures` times.
    quarn::Error registerWith(FakeCloudHost& host) {
        // The folder must be set before loadConfig, and the configuration loaded before
        // registerAuthToken can tell whether a token exists. A second host in the same test
        // therefore starts from what the first one saved.
        host.setDataDir(quarn::file::Path(dir_.path()), false);
        host.loadConfig(false);
        try {
            host.registerAuthToken();
        } catch (const std::exception& e) {
            // A throw becomes a returned Error, so tests can match success and failure alike with
            // IsOk or HasError.
            return quarn::Error::fromStdException(e, std::nullopt, std::source_location::current());
        }
        return quarn::Error(std::source_location::current());
    }
    std::string configText() const { return quarn::file::readAll(dir_ / "config.json").value(); }
    // Needs the whole message to be equal and searches the records captured so far in the test,
    // including those of an earlier host.
    bool logged(const std::string& message) const {
        for (const auto& r : capture_.records())
            if (r.message == message) return true;
        return false;
    }

    quarn::test::TempFolder dir_;
    const char* argv_[1] = {"/opt/ferrow/bin/FerrowService"};
    quarn::test::ScopedCapture capture_;
};

TEST_F(Register, ANewTokenIsSentOnceAndSavedProtected) {
    FakeCloudHost host(1, argv_, 0);
    ASSERT_THAT(registerWith(host), quarn::test::IsOk());
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_TRUE(host.prepared);
    // embedded_type goes along even when it is not configured.
    EXPECT_EQ(host.sent[0], (std::map<quarn::string::Str, quarn::string::Str>{{"embedded_type", ""}}));
    const std::string token = host.tokensSeen[0];
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
    EXPECT_TRUE(logged("Successfully registered token after 1 attemps(s)"));

    const std::string text = configText();
    EXPECT_THAT(text, ::testing::Not(HasSubstr(token)));
    // Emptying the document first makes sure the token compared next was read back from the file
    // and not left in memory.
    quarn::conf::globalDoc().loadJson(nullptr);
    quarn::conf::globalDoc().load(dir_ / "config.json");
    EXPECT_EQ(*config::auth::token, token);
    for (const auto& r : capture_.records()) EXPECT_THAT(r.message, ::testing::Not(HasSubstr(token)));

    // A registered device is left alone.
    FakeCloudHost again(1, argv_, 0);
    ASSERT_THAT(registerWith(again), quarn::test::IsOk());
    EXPECT_TRUE(again.sent.empty());
    EXPECT_FALSE(again.prepared);
    EXPECT_TRUE(logged("Already registered"));
    EXPECT_EQ(configText(), text);
}

TEST_F(Register, ACloudThatAnswersTheSecondTime) {
    FakeCloudHost host(1, argv_, 1);
    ASSERT_THAT(registerWith(host), quarn::test::IsOk());
    EXPECT_EQ(host.sent.size(), 2u);
    // A retry sends the token of the first attempt again instead of making another.
    EXPECT_EQ(host.tokensSeen[0], host.tokensSeen[1]);
    EXPECT_TRUE(logged("Successfully registered token after 2 attemps(s)"));
    EXPECT_THAT(configText(), HasSubstr("\"token\""));
}

TEST_F(Register, NoCloudGivesThreeAttemptsASecondApartAndLeavesTheFile) {
    const std::string before = configText();
    FakeCloudHost host(1, argv_, 3);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(registerWith(host), quarn::test::HasError(Code::ConnectFailed, "cloud unreachable"));
    // The bound is just under three seconds: two one-second pauses between the attempts would take
    // only about 2000 ms and fail it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
    EXPECT_EQ(host.sent.size(), 3u);
    bool reported = false;
    // Only the start of the message is fixed here, so logged(), which needs an exact match, does
    // not fit.
    for (const auto& r : capture_.records())
        if (r.message.starts_with("Failed to register token after 3 attempt(s)") && r.level == Level::Error)
            reported = true;
    EXPECT_TRUE(reported);
    EXPECT_EQ(configText(), before);
    // After the failure the token is empty in memory as well, in line with the unchanged file.
    EXPECT_EQ(*config::auth::token, "");
}

} // namespace
} // namespace edge
