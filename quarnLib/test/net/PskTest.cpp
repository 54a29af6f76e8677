// Pre-shared-key TLS (net/PSKContext.h, net/psk.h) against openssl s_server and
// s_client, the callbacks on their own, and a context rebuilt while handshakes run.
#include "quarnLib/log/Options.h"
#include "quarnLib/net/PSKContext.h"
#include "quarnLib/net/Stream.h"
#include "quarnLib/net/psk.h"
#include "quarnLib/test/net/tlsFixture.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/Loopback.h"
#include "quarnLib/test/support/TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using quarn::Error;
using quarn::net::PSKContext;
using quarn::net::Stream;
using quarn::net::TLSContext;
using quarn::net::Timeouts;
using quarn::test::HasError;
using quarn::test::IsOk;
using quarn::test::Listener;
using quarn::test::bytes;
using quarn::test::readSome;
using quarn::test::tls::hex;
using quarn::test::tls::OpenSSL;
using OpenSSLServer = quarn::test::tls::Server; // openssl s_server
using quarn::test::tls::TestCA;
using ::testing::HasSubstr;
namespace code = quarn::error;
namespace psk = quarn::net::psk;

namespace {

// Runs real handshakes between the library's pre-shared-key contexts and the openssl command line
// tool, in both the client and the server role, then calls the OpenSSL callbacks directly to reach
// their edge cases. This key and the two cipher lists below feed nearly all of the contexts, and
// the tool gets the same key as hex. Connections of the client role go through
// PskTest::handshake(), while captured log records show which cipher was agreed and that the key
// was not logged. The last test replaces contexts under a lock while other threads copy and use
// them.
const std::string key = "c2VjcmV0LWtleS10ZXh0LWZvci10ZXN0cw==";
// Both suites use SHA-256. A callback test relies on this when it offers SHA-384 and expects a
// digest mismatch.
const quarn::string::Str tls13Suites = "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";
// One cipher for each of three key exchanges: PSK with ephemeral Diffie-Hellman, PSK with RSA, and
// PSK alone.
const quarn::string::Str tls12Ciphers = "DHE-PSK-AES128-GCM-SHA256:RSA-PSK-AES128-GCM-SHA256:PSK-AES128-GCM-SHA256";

/// Records every log record (all topics, every level) while it lives.
struct CaptureAll : quarn::test::ScopedCapture {
    CaptureAll() {
        quarn::log::options().level = quarn::log::Level::Debug;
        quarn::log::options().enabledTopics[static_cast<std::size_t>(quarn::log::Topic::All)] = true;
    }
    /// No record holds the key, as text or as hex.
    void expectNoKey() const {
        for (const auto& r : records()) {
            EXPECT_EQ(r.message.find(key), std::string::npos) << r.message;
            EXPECT_EQ(r.message.find(hex(key)), std::string::npos) << r.message;
        }
    }
    // Compares only the beginning of a message, so a test need not know the values logged after
    // it.
    bool has(const std::string& prefix) const {
        for (const auto& r : records())
            if (r.message.starts_with(prefix)) return true;
        return false;
    }
};

class PskTest : public ::testing::Test {
protected:
    // Writing to a connection the peer has closed raises SIGPIPE, which would end the whole test
    // program. Ignored, it becomes an ordinary write error. The setting holds for the entire
    // process.
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

    /// Connects to `port` and runs a client PSK handshake with `context`.
    static Error handshake(std::uint16_t port, const PSKContext& context, std::optional<Stream>* keep = nullptr) {
        auto stream = Stream::connect("127.0.0.1", port, {5s, 5s, 5s});
        if (!stream.hasValue()) return stream.error();
        Error e = stream->clientHandshakeTLS(context.tlsContext());
        // Handed over after a failed handshake as well, so a test can look at the state of the
        // stream. It stays empty only if the connection itself failed. Without `keep` the stream
        // ends with this call.
        if (keep != nullptr) keep->emplace(std::move(*stream));
        return e;
    }

    // A fixture member, so it outlives the servers started in a test body, which are given paths
    // to certificate files in it.
    quarn::test::TempFolder folder;
};

TEST_F(PskTest, TalksToOpenSSLServersUnderTls13AndTls12) {
    // One client context serves every case, TLS 1.3 and TLS 1.2 alike.
    const PSKContext client(key, false, tls13Suites, tls12Ciphers);
    TestCA ca("PSK CA");
    // RSA-PSK also encrypts a secret to the server's RSA key, so that case needs a certificate.
    // The other cases run with -nocert, which leaves the shared key as the only way to
    // authenticate.
    const auto rsa = ca.leaf("psk.test", true);
    const auto certArgs = std::vector<std::string>{"-cert", quarn::test::tls::writeFile(folder.path(), "rsa.pem", rsa.cert),
                                                   "-key", quarn::test::tls::writeFile(folder.path(), "rsa.key", rsa.key)};
    struct Case {
        std::string version, suiteFlag, suite;
        bool cert;
    };
    const std::vector<Case> cases{
        {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256", false},
        {"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256", false},
        {"-tls1_2", "-cipher", "PSK-AES128-GCM-SHA256", false},
        {"-tls1_2", "-cipher", "DHE-PSK-AES128-GCM-SHA256", false},
        {"-tls1_2", "-cipher", "RSA-PSK-AES128-GCM-SHA256", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suite);
        // A machine's OpenSSL may be set up without some key exchanges (finite
        // field Diffie-Hellman, say): a suite its own tool cannot offer is not
        // tried.
        if (c.suiteFlag == "-cipher" &&
            std::system(("openssl ciphers -psk '" + c.suite + "' > /dev/null 2>&1").c_str()) != 0) {
            // Continues with the next suite. GTEST_SKIP() would leave the whole test and drop the
            // cases after this one.
            std::cout << "[ SKIPPED ] " << c.suite << ": this machine's OpenSSL does not offer it\n";
            continue;
        }
        // The tool takes its key in hex, while our context is given the text itself.
        std::vector<std::string> args{"-psk", hex(key), c.version, c.suiteFlag, c.suite};
        if (c.cert) args.insert(args.end(), certArgs.begin(), certArgs.end());
        else args.push_back("-nocert");
        OpenSSLServer server(args);
        CaptureAll capture;
        std::optional<Stream> stream;
        ASSERT_THAT(handshake(server.port, client, &stream), IsOk()) << server.process->output();
        // Data has to pass both ways: this line must show up in the server's output, and what is
        // sent to the server process must arrive on our stream.
        EXPECT_THAT(stream->write(std::string_view("psk hello\n")), IsOk());
        EXPECT_TRUE(server.process->waitFor("psk hello")) << server.process->output();
        server.process->send("pong\n");
        EXPECT_EQ(readSome(*stream, 5), "pong\n");
        // Only TLS 1.3 suites are compared by name. For the TLS 1.2 ciphers it is enough that the
        // record names some cipher.
        const std::string openSSLName = c.suite.starts_with("TLS_") ? c.suite : "";
        bool done = false;
        for (const auto& r : capture.records())
            done |= r.message.starts_with("TLS handshake done") && r.message.find("cipher=") != std::string::npos &&
                    (openSSLName.empty() || r.message.ends_with("cipher=" + openSSLName));
        EXPECT_TRUE(done);
        capture.expectNoKey();
    }
}

TEST_F(PskTest, OurTls12ServerTalksToOpenSSLClients) {
    const PSKContext server(key, true, tls13Suites, tls12Ciphers);
    // The empty entry passes no version flag and leaves the choice to the client, which must then
    // settle on TLS 1.2 with this server.
    for (const std::string version : {"-tls1_2", "", "-tls1_3"}) {
        SCOPED_TRACE(version);
        Listener listener;
        CaptureAll capture;
        // The identity contains a line break on purpose, to see how text chosen by the peer
        // reaches the log.
        std::vector<std::string> args{"s_client", "-connect", "127.0.0.1:" + std::to_string(listener.port), "-psk",
                                      hex(key), "-psk_identity", "evil\nline"};
        if (!version.empty()) args.push_back(version);
        // The client may start before the accept below, since the listener already has its port
        // and the connection waits there.
        OpenSSL client(args);
        Stream stream = listener.acceptStream();
        const Error handshake = stream.serverHandshakeTLS(server.tlsContext());
        if (version == "-tls1_3") { // the server speaks TLS 1.2 only
            EXPECT_TRUE(handshake.failed());
            // The client must notice the refusal too and exit with an error status.
            EXPECT_NE(client.wait(), 0);
            continue;
        }
        ASSERT_THAT(handshake, IsOk()) << client.output();
        EXPECT_THAT(stream.write(std::string_view("from our psk server\n")), IsOk());
        EXPECT_TRUE(client.waitFor("from our psk server")) << client.output();
        client.send("from s_client\n");
        EXPECT_EQ(readSome(stream, 14), "from s_client\n");
        // The line break appears as a backslash and an 'n', so an identity cannot start a log line
        // of its own.
        EXPECT_TRUE(capture.has("Server PSK callback identity evil\\nline Max PSK length:"));
        capture.expectNoKey();
    }
}

TEST_F(PskTest, AWrongKeyFails) {
    const PSKContext client(key, false, tls13Suites, tls12Ciphers);
    for (const std::string version : {"-tls1_3", "-tls1_2"}) {
        SCOPED_TRACE(version);
        // With -nocert a wrong key has no certificate to fall back on. TLS 1.3 proves the key in
        // the client's first message and TLS 1.2 only in the Finished messages, so the two
        // versions fail at different steps.
        OpenSSLServer server({"-nocert", "-psk", hex("another key"), version});
        EXPECT_TRUE(handshake(server.port, client).failed());
    }
    const PSKContext ours(key, true, tls13Suites, tls12Ciphers);
    Listener listener;
    // The same check with the roles swapped: here our server has to turn the client away.
    OpenSSL other({"s_client", "-connect", "127.0.0.1:" + std::to_string(listener.port), "-psk", hex("another key")});
    Stream stream = listener.acceptStream();
    EXPECT_TRUE(stream.serverHandshakeTLS(ours.tlsContext()).failed());
}

TEST_F(PskTest, AServerThatOffersACertificateInsteadOfTheKeyIsRefused) {
    TestCA ca("Fallback CA");
    const auto leaf = ca.leaf("fallback.test");
    const std::vector<std::string> certArgs{"-cert", quarn::test::tls::writeFile(folder.path(), "l.pem", leaf.cert),
                                            "-key", quarn::test::tls::writeFile(folder.path(), "l.key", leaf.key)};
    const PSKContext client(key, false, tls13Suites, tls12Ciphers);
    {
        auto args = certArgs; // no key at all: a certificate handshake
        args.push_back("-tls1_3");
        OpenSSLServer server(args);
        std::optional<Stream> stream;
        EXPECT_TRUE(handshake(server.port, client, &stream).failed());
        // After the refusal the stream must not pass for an encrypted one.
        EXPECT_FALSE(stream->tls());
    }
    {
        // A key the server does not take, and a certificate to fall back on.
        auto args = certArgs;
        // Our client names itself "Client_identity", so a server waiting for another identity
        // finds no match, although the key is the same.
        args.insert(args.end(), {"-psk", hex(key), "-psk_identity", "someone else", "-tls1_3"});
        OpenSSLServer server(args);
        EXPECT_TRUE(handshake(server.port, client).failed());
    }
}

TEST(PskCallbacks, TheTls13SessionNeedsTheCiphersDigestAndAKey) {
    const PSKContext client(key, false, tls13Suites, tls12Ciphers);
    // This SSL object never connects. It only gives the callbacks the context they are called for.
    SSL* ssl = SSL_new(client.tlsContext().get());
    ASSERT_NE(ssl, nullptr);
    quarn::test::ScopedCapture capture;
    quarn::log::options().enabledTopics[static_cast<std::size_t>(quarn::log::Topic::TLS)] = true;

    const unsigned char* id = nullptr;
    std::size_t idLength = 0;
    SSL_SESSION* session = nullptr;
    // A TLS 1.3 key is tied to one hash. With SHA-384 chosen for the handshake, the callback
    // returns 0 and hands out no session.
    EXPECT_EQ(psk::PSKClientCallback(ssl, EVP_sha384(), &id, &idLength, &session), 0);
    EXPECT_EQ(session, nullptr);
    bool mismatch = false;
    for (const auto& r : capture.records())
        mismatch |= r.message == "PSK not usable due to handshake digest mismatch md=SHA384 digest=SHA256";
    EXPECT_TRUE(mismatch);

    // A null digest means that no cipher suite is settled yet, as in the client's first message.
    // SHA-256 is the digest that fits, so both calls must offer the key.
    for (const EVP_MD* md : {static_cast<const EVP_MD*>(nullptr), EVP_sha256()}) {
        // Cleared so that a session from the round before cannot pass for a new one.
        session = nullptr;
        ASSERT_EQ(psk::PSKClientCallback(ssl, md, &id, &idLength, &session), 1);
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(id), idLength), "Client_identity");
        EXPECT_EQ(SSL_SESSION_get_protocol_version(session), TLS1_3_VERSION);
        unsigned char master[64];
        const std::size_t n = SSL_SESSION_get_master_key(session, master, sizeof master);
        // The key text goes in as it stands, its characters being the key bytes, with no decoding.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(master), n), key);
        // Each successful call hands a session over to the caller, who has to free it.
        SSL_SESSION_free(session);
    }
    SSL_free(ssl);

    // An empty key is refused under TLS 1.3 as under TLS 1.2.
    const PSKContext empty("", false, tls13Suites, tls12Ciphers);
    SSL* emptySsl = SSL_new(empty.tlsContext().get());
    session = nullptr;
    EXPECT_EQ(psk::PSKClientCallback(emptySsl, nullptr, &id, &idLength, &session), 0);
    EXPECT_EQ(session, nullptr);
    char identity[16];
    unsigned char keyBuffer[64];
    // For the TLS 1.2 callback the result is the key length, and 0 makes the handshake fail.
    EXPECT_EQ(psk::PSKClientCallbackLegacy(emptySsl, nullptr, identity, sizeof identity, keyBuffer, sizeof keyBuffer), 0u);
    SSL_free(emptySsl);
    EXPECT_THAT(empty.copyPSKInto({keyBuffer, sizeof keyBuffer}), HasError(code::Code::NotInitialized, "TLS PSK is empty"));
}

TEST(PskCallbacks, TheTls12ClientWritesItsIdentityAndKeyWithinTheBuffers) {
    const PSKContext client(key, false, tls13Suites, tls12Ciphers);
    SSL* ssl = SSL_new(client.tlsContext().get());
    // The limits are the buffer sizes passed to the callback. `identity` is what must be written,
    // closing null included, and `result` is the key length or 0 for a refusal.
    struct Case {
        unsigned int identityLimit;
        std::string identity;
        unsigned int keyLimit;
        unsigned int result;
    };
    const unsigned int exact = static_cast<unsigned int>(key.size());
    // A tight identity buffer shortens the name but keeps its closing null: a limit of 5 gives
    // "Noth" and the null, a limit of 1 the null alone. A key is never shortened: 36 bytes fit a
    // limit of 36, while 35 gives 0, with the identity written all the same. The explicit string
    // lengths keep the null, which a plain literal would lose.
    for (const auto& c : {Case{16, std::string("Nothing\0", 8), 64, exact}, Case{8, std::string("Nothing\0", 8), exact, exact},
                          Case{5, std::string("Noth\0", 5), 64, exact}, Case{1, std::string("\0", 1), 64, exact},
                          Case{16, std::string("Nothing\0", 8), exact - 1, 0}}) {
        SCOPED_TRACE(c.identityLimit);
        // Both buffers are larger than any limit passed and filled with a known letter, so a write
        // past the limit shows up.
        std::string identity(20, 'x');
        std::string keyBuffer(80, 'y');
        EXPECT_EQ(psk::PSKClientCallbackLegacy(ssl, "hint", identity.data(), c.identityLimit,
                                               reinterpret_cast<unsigned char*>(keyBuffer.data()), c.keyLimit),
                  c.result);
        EXPECT_EQ(identity.substr(0, c.identity.size()), c.identity);
        EXPECT_EQ(identity.substr(c.identity.size()), std::string(20 - c.identity.size(), 'x')); // nothing beyond
        if (c.result != 0) {
            EXPECT_EQ(keyBuffer.substr(0, c.result), key);
        }
        // Checks only from the limit on. What a refused call leaves within the limit stays open.
        EXPECT_EQ(keyBuffer.substr(c.keyLimit), std::string(80 - c.keyLimit, 'y'));
    }
    SSL_free(ssl);

    std::string small(4, '\0');
    // A buffer that is too small gets an error naming both sizes, 36 and 4 here, not part of a
    // key.
    EXPECT_THAT(client.copyPSKInto(bytes(small)),
                HasError(code::Code::InvalidParam, "PSK size " + std::to_string(key.size()) +
                                                       " is greater than the available buffer size for the PSK 4"));
    // The view holds the TLS 1.3 identity. The TLS 1.2 callback above wrote "Nothing" instead.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(client.identityView().data()), client.identityView().size()),
              "Client_identity");
    EXPECT_EQ(client.pskView().size(), key.size());
}

TEST(PskContext, BadCipherTextsAreRefused) {
    try {
        PSKContext bad(key, false, "TLS_NO_SUCH_SUITE", tls12Ciphers);
        // Reached only if the constructor did not throw.
        ADD_FAILURE();
    } catch (const Error& e) {
        // The message names the failing call and the refused text, and the error code belongs to
        // the "openssl" category.
        EXPECT_EQ(e.message(), "SSL_CTX_set_ciphersuites() failed TLS_NO_SUCH_SUITE");
        EXPECT_STREQ(e.code().category().name(), "openssl");
    }
    try {
        PSKContext bad(key, false, tls13Suites, "NO-SUCH-CIPHER");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "SSL_CTX_set_cipher_list() failed NO-SUCH-CIPHER");
    }
    EXPECT_NO_THROW(PSKContext(key, false, "", "")); // OpenSSL's defaults
}

TEST_F(PskTest, RebuildingTheContextWhileEightThreadsHandshakeIsSafe) {
    // As the cloud link keeps it: rebuilt under an exclusive lock, copied under a shared one.
    std::shared_mutex lock;
    // Held in an optional so that emplace() can destroy the old context and build the new one in
    // the same place.
    std::optional<PSKContext> clientContext(std::in_place, key, false, tls13Suites, tls12Ciphers);
    std::optional<PSKContext> serverContext(std::in_place, key, true, tls13Suites, tls12Ciphers);
    // Returns a copy by value and drops the lock on return, so handshakes run outside it. A copy
    // must therefore stay usable after the context it came from has been replaced.
    const auto copyOf = [&](std::optional<PSKContext>& context) {
        const std::shared_lock g(lock);
        return context->tlsContext();
    };

    // Our TLS 1.2 server, one thread per connection.
    Listener listener;
    std::atomic<bool> stopping{false};
    // Only the acceptor adds to this vector, and it is read again only after the acceptor has been
    // joined, so it needs no lock.
    std::vector<std::thread> handlers;
    std::thread acceptor([&] {
        for (;;) {
            Stream stream = listener.acceptStream();
            // Looked at only after an accept returns, so ending the loop takes one more
            // connection.
            if (stopping) return;
            // Takes over the stream but refers to the lock and contexts of the test body, which
            // must stay alive until the handlers are joined.
            handlers.emplace_back([&, s = std::move(stream)]() mutable {
                if (s.serverHandshakeTLS(copyOf(serverContext)).failed()) return;
                std::string in(4, '\0');
                if (!s.readFull(bytes(in)).failed()) (void)s.write(std::string_view("ok"));
            });
        }
    });
    // The accept count is far above the 24 connections this server gets, so it does not stop
    // early.
    OpenSSLServer tls13({"-nocert", "-psk", hex(key), "-tls1_3", "-naccept", "100000"});

    std::atomic<bool> rebuilding{true};
    std::atomic<int> rebuilt{0};
    std::thread rebuilder([&] {
        while (rebuilding) {
            {
                // Both contexts are replaced under one exclusive lock, so no thread can copy one
                // that is half built.
                const std::unique_lock g(lock);
                clientContext.emplace(key, false, tls13Suites, tls12Ciphers);
                serverContext.emplace(key, true, tls13Suites, tls12Ciphers);
            }
            ++rebuilt;
            // The pause leaves the lock free between rebuilds, so the threads copying a context
            // get their turn.
            std::this_thread::sleep_for(1ms);
        }
    });

    std::atomic<int> succeeded{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < 6; ++i) {
                // Alternates between the two servers: thread 0 takes ours in rounds 0, 2 and 4,
                // thread 1 in rounds 1, 3 and 5. Of the 48 connections each server gets 24.
                const bool ours = (t + i) % 2 == 0;
                auto stream = Stream::connect("127.0.0.1", ours ? listener.port : tls13.port, {5s, 5s, 5s});
                if (!stream.hasValue()) {
                    ++failed;
                    continue;
                }
                const TLSContext copy = copyOf(clientContext);
                Error e = stream->clientHandshakeTLS(copy);
                if (!e && ours) {
                    // Only our server answers "ping" with "ok". With the tool's server a completed
                    // handshake is the whole check.
                    e = stream->write(std::string_view("ping"));
                    std::string in(2, '\0');
                    if (!e) e = stream->readFull(bytes(in));
                }
                (e ? failed : succeeded)++;
            }
        });
    }
    for (auto& c : clients) c.join();
    // The shutdown order matters. Rebuilding goes on until the last client is done. `stopping` is
    // set before the extra connection that wakes the acceptor, which would otherwise serve it and
    // wait again.
    rebuilding = false;
    rebuilder.join();
    stopping = true;
    { auto wake = Stream::connect("127.0.0.1", listener.port, {5s, 5s, 5s}); }
    acceptor.join();
    // Joined after the acceptor, when no further handler can be added.
    for (auto& h : handlers) h.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(succeeded.load(), 48);
    // Shows that contexts really were replaced during the run, without which the other two counts
    // would prove little.
    EXPECT_GT(rebuilt.load(), 1);
}

} // namespace
