/*
 * Checks where the CA certificate is looked for and how the connection options build their two TLS
 * contexts. The certificate text goes through setup, which stores the plain values and makes the
 * CA context; setupPSK makes the pre-shared-key context separately. The last test uses that second
 * context for real handshakes with the simulated cloud.
 */
#include "quarnLib/conn/Options.h"
#include "quarnLib/conn/caFile.h"
#include "quarnLib/crypto/legacy/keyFile.h"
#include "quarnLib/net/Stream.h"

#include "quarnLib/test/support/CloudSim.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/TempFolder.h"
#include "quarnLib/test/support/fileContents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

using quarn::test::readFile;
using quarn::conn::DefaultOptions;
using quarn::error::Code;
using quarn::test::HasError;
using quarn::test::IsOk;
using testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

// The script runs once, on the first call, and the text is kept for the later ones. It is read
// while the temporary folder is still in scope. The macro has to expand to a string literal,
// because it is joined to its neighbours.
const std::string& testCA() {
    static const std::string pem = [] {
        quarn::test::TempFolder folder;
        quarn::test::shellOutput("bash '" FERROW_CLOUD_SIM_CA_SCRIPT "' '" + folder.path().string() + "'");
        return readFile(folder.path() / "server_ca.crt");
    }();
    return pem;
}

TEST(CAFile, TheDataFolderComesFirstThenTheExecutablesFolder) {
    quarn::test::TempFolder data, exe;
    const auto inData = data.path() / "server_ca.crt";
    const auto inExe = exe.path() / "server_ca.crt";
    // The temporary stream closes at the end of the statement, so the content is written before
    // the lookup.
    std::ofstream(inExe) << "exe";
    EXPECT_EQ(quarn::conn::findCAFile(data.path().string(), exe.path().string()).fsPath(), inExe);
    EXPECT_EQ(quarn::conn::readCAFile(data.path().string(), exe.path().string()), "exe");
    std::ofstream(inData) << "data";
    EXPECT_EQ(quarn::conn::findCAFile(data.path().string(), exe.path().string()).fsPath(), inData);
    EXPECT_EQ(quarn::conn::readCAFile(data.path().string(), exe.path().string()), "data");
}

// The error names the path in the executable's folder, the last place tried.
TEST(CAFile, NoFileInEitherPlaceStopsTheStart) {
    quarn::test::TempFolder data, exe;
    try {
        (void)quarn::conn::readCAFile(data.path().string(), exe.path().string());
        ADD_FAILURE() << "no error";
    } catch (const quarn::Error& e) {
        EXPECT_EQ(e.code().value(), ENOENT) << e.what();
        EXPECT_THAT(e.message(), HasSubstr((exe.path() / "server_ca.crt").string()));
    }
}

// Setup stores the values first, then builds the CA context, and checks the host at the end. Zero
// handshake attempts are stored as zero, not raised to one.
TEST(DefaultOptions, SetupStoresEverythingAndAnEmptyHostFailsLast) {
    DefaultOptions options;
    options.setup("tok", "cloud.example", 8443, testCA(), 0, 2s);
    EXPECT_EQ(options.token(), "tok");
    EXPECT_EQ(options.host(), "cloud.example");
    EXPECT_EQ(options.port(), 8443);
    EXPECT_EQ(options.handshakeAttempts(), 0u);
    EXPECT_EQ(options.handshakeRetryDelay(), quarn::time::Duration(2s));
    EXPECT_TRUE(options.TLSContext());

    try {
        options.setup("tok2", "", 1, testCA(), 5, 1s);
        ADD_FAILURE() << "no error";
    } catch (const quarn::Error& e) {
        EXPECT_THAT(e, HasError(Code::InvalidState, "Connection configured with empty host"));
    }
    // The failed call has still replaced the earlier values, so a caught error does not mean the
    // old options are in force.
    EXPECT_EQ(options.token(), "tok2");
    EXPECT_EQ(options.handshakeAttempts(), 5u);
    EXPECT_TRUE(options.TLSContext());

    // A bad CA is reported before the empty host, and leaves no CA context.
    try {
        options.setup("tok3", "", 1, "not a certificate", 5, 1s);
        ADD_FAILURE() << "no error";
    } catch (const quarn::Error& e) {
        EXPECT_FALSE(e.is(Code::InvalidState)) << e.what();
    }
    // Asking for the missing context ends the process instead of throwing, so the check runs in a
    // child process. The context of the earlier good setup is gone as well.
    EXPECT_DEATH((void)options.TLSContext(), "Failed to evaluate ctxTLS_ Tls context not setup");
}

TEST(DefaultOptions, ThePreSharedKeyContextNeedsSetupPSKAndOutlivesItsReplacement) {
    quarn::test::CloudSim sim;
    ASSERT_TRUE(sim.ok());
    const auto keys = quarn::crypto::legacy::loadCloudKeys(sim.dataFolder());
    ASSERT_THAT(keys, IsOk());

    DefaultOptions options;
    EXPECT_THAT(options.TLSPSKContext(), HasError(Code::NotInitialized, "TLS PSK context was not setup"));
    options.setup("sim-token", "127.0.0.1", sim.pskPort(), testCA(), 1, 0s);
    EXPECT_THAT(options.TLSPSKContext(), HasError(Code::NotInitialized, "TLS PSK context was not setup"));

    options.setupPSK(*keys);
    auto first = options.TLSPSKContext();
    ASSERT_THAT(first, IsOk());
    // Only the secret differs from the first call; the des part is the same.
    options.setupPSK("another secret", keys->des);
    auto second = options.TLSPSKContext();
    ASSERT_THAT(second, IsOk());
    EXPECT_NE(first->get(), second->get());

    // The first copy still completes a handshake with the key the simulator's
    // PSK-only port expects; the replacement (another secret) does not.
    for (const auto& [context, works] : {std::pair{*first, true}, std::pair{*second, false}}) {
        auto stream = quarn::net::Stream::connect("127.0.0.1", sim.pskPort(), {5s, 10s, 10s});
        ASSERT_THAT(stream, IsOk());
        // The connection itself is asserted above, so the false case can come only from the
        // handshake.
        EXPECT_EQ(!stream->clientHandshakeTLS(context).failed(), works);
    }
}

} // namespace
