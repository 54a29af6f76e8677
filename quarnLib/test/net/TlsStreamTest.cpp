// TLS sessions of net::Stream with the contexts of net/tls.h, against openssl
// s_server and s_client and against a stream of our own, with a CA and leaves
// that the test makes.
#include "quarnLib/async/Thread.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/net/Stream.h"
#include "quarnLib/net/openssl.h"
#include "quarnLib/net/tls.h"
#include "quarnLib/test/net/tlsFixture.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/Loopback.h"
#include "quarnLib/test/support/TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

using namespace std::chrono_literals;
using quarn::Error;
using quarn::ErrorOr;
using quarn::net::Stream;
using quarn::net::TLSContext;
using quarn::net::Timeouts;
using quarn::test::HasError;
using quarn::test::IsOk;
using quarn::test::Listener;
using quarn::test::bytes;
using quarn::test::readSome;
using quarn::test::tls::OpenSSL;
using OpenSSLServer = quarn::test::tls::Server; // openssl s_server
using quarn::test::tls::TestCA;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace code = quarn::error;
namespace tls = quarn::net::tls;
using State = Stream::SSLSessionState;

namespace {

using Clock = std::chrono::steady_clock;

/// A CA with an EC leaf, and both written out for openssl.
class TlsTest : public ::testing::Test {
protected:
    // Makes the certificates once for the whole suite, and the tests only read them. With SIGPIPE
    // ignored, a write to a socket whose peer is gone comes back as an error instead of ending the
    // process.
    static void SetUpTestSuite() {
        ::signal(SIGPIPE, SIG_IGN); // as the process start-up does
        ca = new TestCA("Ferrow Test CA");
        otherCa = new TestCA("Other CA");
        leaf = new quarn::test::tls::Pem(ca->leaf("cloud.test"));
        // Both leaves are made for the same name, so what tells them apart in a handshake is the
        // CA that signed them.
        otherLeaf = new quarn::test::tls::Pem(otherCa->leaf("cloud.test"));
    }
    static void TearDownTestSuite() {
        delete ca;
        delete otherCa;
        delete leaf;
        delete otherLeaf;
    }

    // Puts the content into this test's own folder and returns what the openssl command line takes
    // as a file argument.
    std::string file(const std::string& name, const std::string& content) {
        return quarn::test::tls::writeFile(folder.path(), name, content);
    }
    std::vector<std::string> leafArgs() { return {"-cert", file("leaf.pem", leaf->cert), "-key", file("leaf.key", leaf->key)}; }

    // The timeouts are connect, read and write in that order. Tests that measure a wait pass their
    // own, so that the limit they check can be traced to one of the three.
    static ErrorOr<Stream> connect(std::uint16_t port, Timeouts timeouts = {5s, 5s, 5s}) {
        return Stream::connect("127.0.0.1", port, timeouts);
    }

    static inline TestCA* ca = nullptr;
    static inline TestCA* otherCa = nullptr;
    static inline quarn::test::tls::Pem* leaf = nullptr;
    static inline quarn::test::tls::Pem* otherLeaf = nullptr;
    quarn::test::TempFolder folder;
};

// Runs one session per protocol version, with data in both directions, and then looks for the
// three log lines of the handshake among the captured records.
TEST_F(TlsTest, HandshakesWithTheCAUnderTls13AndTls12AndLogsThem) {
    const TLSContext trust = tls::trustCert(ca->pem().cert);
    for (const auto& [flag, version] : {std::pair{"-tls1_3", "TLSv1.3"}, std::pair{"-tls1_2", "TLSv1.2"}}) {
        SCOPED_TRACE(flag);
        auto args = leafArgs();
        args.push_back(flag);
        OpenSSLServer server(args);
        quarn::test::ScopedCapture capture;
        // The records are looked up under this topic further down, so it is switched on before the
        // handshake starts.
        quarn::log::options().enabledTopics[static_cast<std::size_t>(quarn::log::Topic::TLS)] = true;

        auto stream = connect(server.port);
        ASSERT_THAT(stream, IsOk());
        ASSERT_THAT(stream->clientHandshakeTLS(trust), IsOk());
        EXPECT_TRUE(stream->tls());
        EXPECT_THAT(stream->write(std::string_view("hello over tls\n")), IsOk());
        // The text shows up in the server's output only after the server has decrypted it, which
        // proves the write direction beyond the local success of write.
        EXPECT_TRUE(server.process->waitFor("hello over tls")) << server.process->output();
        server.process->send("pong\n");
        EXPECT_EQ(readSome(*stream, 5), "pong\n");

        bool start = false, done = false, ciphers = false;
        for (const auto& r : capture.records()) {
            if (r.topic != quarn::log::Topic::TLS) continue;
            start |= r.message.starts_with("TLS handshake starting, version=");
            // Version and cipher have to stand in the same record. For the -tls1_2 round that is a
            // line starting "TLS handshake done, version=TLSv1.2" that also holds "cipher=".
            done |= r.message.starts_with(std::string("TLS handshake done, version=") + version) &&
                    r.message.find("cipher=") != std::string::npos;
            ciphers |= r.message.starts_with("TLS handshake CIPHERs in desc order of priority:");
        }
        EXPECT_TRUE(start && done && ciphers);
    }
}

// The server's leaf is valid under its own CA, but the client trusts just the first one. The
// failure has to carry OpenSSL's own category, and the stream must not count as a TLS stream
// afterwards.
TEST_F(TlsTest, APeerOfAnotherCAIsRefused) {
    OpenSSLServer server({"-cert", file("other.pem", otherLeaf->cert), "-key", file("other.key", otherLeaf->key)});
    auto stream = connect(server.port);
    ASSERT_THAT(stream, IsOk());
    const Error failed = stream->clientHandshakeTLS(tls::trustCert(ca->pem().cert));
    ASSERT_TRUE(failed.failed());
    EXPECT_STREQ(failed.code().category().name(), "openssl");
    EXPECT_FALSE(stream->tls());
}

TEST_F(TlsTest, TrustNeedsACertificate) {
    // Empty text, text without any PEM block and a PEM block that is a key all end the same way,
    // because none of them yields a certificate.
    for (const std::string& caText : {std::string(), std::string("no certificate here"), leaf->key}) {
        // The trust factory reports failure by throwing Error, so reaching the line after the call
        // is the failing case.
        try {
            (void)tls::trustCert(caText);
            ADD_FAILURE() << "trusted " << caText;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "PEM_read_bio_X509 failed");
            EXPECT_STREQ(e.code().category().name(), "openssl");
        }
    }
    // A certificate block that does not read fails the whole text, also after a good one.
    std::string broken = ca->pem().cert;
    // The extra line goes right behind the BEGIN line. The markers stay intact, but "!" is no
    // base64 character, so the block is found and then cannot be decoded.
    broken.insert(broken.find('\n') + 1, "!!!!\n");
    // With the good certificate first, the reader must tell a broken block from the normal end of
    // the text. Otherwise it would stop there and quietly trust just the first CA.
    for (const std::string& caText : {otherCa->pem().cert + broken, broken + otherCa->pem().cert}) {
        try {
            (void)tls::trustCert(caText);
            ADD_FAILURE() << "trusted a text with a broken certificate";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "PEM_read_bio_X509 failed");
        }
    }
}

TEST_F(TlsTest, EveryCertificateOfTheTextIsTrusted) {
    // A CA file during a rotation: the old CA and the new one, in either order,
    // with a stray key block between them that is skipped.
    const TestCA unrelated("Unrelated CA");
    // Carries the same name as the two trusted leaves, so a refusal can only come from its CA.
    const quarn::test::tls::Pem unrelatedLeaf = unrelated.leaf("cloud.test");
    for (const std::string& caText : {otherCa->pem().cert + ca->pem().cert,
                                      ca->pem().cert + leaf->key + otherCa->pem().cert}) {
        const TLSContext both = tls::trustCert(caText);
        // Each text is tried against a leaf of either CA, so a reader that stops after the first
        // certificate, or at the key block, fails in one of the rounds.
        for (const auto* served : {leaf, otherLeaf}) {
            OpenSSLServer server({"-cert", file("served.pem", served->cert), "-key", file("served.key", served->key)});
            auto stream = connect(server.port);
            ASSERT_THAT(stream, IsOk());
            EXPECT_THAT(stream->clientHandshakeTLS(both), IsOk()) << (served == leaf ? "second CA" : "first CA");
        }
        // The counter-check: a context that accepted every peer would pass the loop above, but not
        // this handshake.
        OpenSSLServer server({"-cert", file("unrelated.pem", unrelatedLeaf.cert), "-key",
                       file("unrelated.key", unrelatedLeaf.key)});
        auto stream = connect(server.port);
        ASSERT_THAT(stream, IsOk());
        const Error refused = stream->clientHandshakeTLS(both);
        EXPECT_TRUE(refused.failed());
        EXPECT_STREQ(refused.code().category().name(), "openssl");
    }
}

TEST_F(TlsTest, OurCertificateServerSpeaksTls12Only) {
    const TLSContext serve = tls::serveCert(leaf->cert, leaf->key);
    for (const bool tls13 : {false, true}) {
        SCOPED_TRACE(tls13);
        Listener listener;
        // The listener already has its port, so the client can connect before acceptStream is
        // called. With -verify_return_error s_client gives up on a bad certificate instead of
        // going on, so a finished handshake also means a verified one.
        OpenSSL client({"s_client", "-connect", "127.0.0.1:" + std::to_string(listener.port),
                        tls13 ? "-tls1_3" : "-tls1_2", "-CAfile", file("ca.pem", ca->pem().cert),
                        "-verify_return_error"});
        Stream stream = listener.acceptStream();
        const Error handshake = stream.serverHandshakeTLS(serve);
        if (tls13) {
            EXPECT_TRUE(handshake.failed());
            EXPECT_STREQ(handshake.code().category().name(), "openssl");
            // Waits for s_client to exit; a refused handshake has to show in its exit status too.
            EXPECT_NE(client.wait(), 0);
            continue;
        }
        ASSERT_THAT(handshake, IsOk());
        EXPECT_TRUE(client.waitFor("Verify return code: 0 (ok)")) << client.output();
        EXPECT_THAT(stream.write(std::string_view("from our server\n")), IsOk());
        EXPECT_TRUE(client.waitFor("from our server")) << client.output();
        client.send("from s_client\n");
        // 14 is the length of the line with its newline.
        EXPECT_EQ(readSome(stream, 14), "from s_client\n");
    }
    // A certificate and a key that do not belong together are refused.
    EXPECT_THROW((void)tls::serveCert(leaf->cert, otherLeaf->key), Error);
    try {
        (void)tls::serveCert(leaf->cert, "");
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "PEM_read_bio_PrivateKey failed");
    }
}

// Both ends run two rounds over one TCP connection: handshake, "bye", close_notify, shutdown. The
// second handshake works only if the first session was taken down completely at both ends without
// closing the socket and without leaving unread TLS bytes on it.
TEST_F(TlsTest, ACloseNotifyEndsTheSessionAndANewOneFollowsOnTheSameSocket) {
    const TLSContext serve = tls::serveCert(leaf->cert, leaf->key);
    const TLSContext trust = tls::trustCert(ca->pem().cert);
    Listener listener;
    auto client = connect(listener.port);
    ASSERT_THAT(client, IsOk());
    // Written by the server thread and read here only after the join, so it needs no lock.
    Error serverResult;
    std::thread server([&] {
        Stream stream = listener.acceptStream();
        for (int round = 0; round < 2; ++round) {
            if (auto e = stream.serverHandshakeTLS(serve); e) return void(serverResult = e);
            if (auto e = stream.write(std::string_view("bye")); e) return void(serverResult = e);
            if (auto e = stream.serverShutdownTLS(true); e) return void(serverResult = e);
        }
    });
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_THAT(client->clientHandshakeTLS(trust), IsOk());
        EXPECT_EQ(readSome(*client, 3), "bye");
        std::string buffer(16, '\0');
        // The first read after the data meets the close_notify and reports an orderly end of file.
        // The state stays PeerClosed, so the next read fails with NetTLS instead of reporting the
        // end again.
        EXPECT_THAT(client->read(bytes(buffer)),
                    HasError(code::Code::EndOfFile, "Peer already closed the session PeerClosed"));
        EXPECT_EQ(client->sessionState(), State::PeerClosed);
        EXPECT_THAT(client->read(bytes(buffer)),
                    HasError(code::Code::NetTLS, "TLS session previously encountered an error PeerClosed"));
        // Answering the peer's close takes the session off the stream: the state becomes nullopt,
        // and the next round can start a handshake on the same socket.
        EXPECT_THAT(client->clientShutdownTLS(true), IsOk());
        EXPECT_EQ(client->sessionState(), std::nullopt);
        EXPECT_FALSE(client->tls());
    }
    server.join();
    EXPECT_THAT(serverResult, IsOk());
    // Plain TCP again after the sessions: the server's end is gone.
    std::string buffer(4, '\0');
    // The server's Stream was destroyed when its lambda returned, which closed the connection. The
    // message is the one of a plain read, not of a TLS session.
    EXPECT_THAT(client->read(bytes(buffer)), HasError(code::Code::EndOfFile, "Peer closed on read"));
}

TEST_F(TlsTest, AKilledPeerEndsTheSessionWithoutCloseNotify) {
    OpenSSLServer server(leafArgs());
    auto stream = connect(server.port);
    ASSERT_THAT(stream, IsOk());
    ASSERT_THAT(stream->clientHandshakeTLS(tls::trustCert(ca->pem().cert)), IsOk());
    // Once the peer has read all we sent, its end closes with a FIN (unread data
    // would make it a reset, which is no clean TCP end either but another state).
    EXPECT_THAT(stream->write(std::string_view("before the kill\n")), IsOk());
    EXPECT_TRUE(server.process->waitFor("before the kill"));
    // SIGKILL leaves the process no chance to send a close_notify, so the kernel closes the
    // connection with the session still open. The state is then PeerClosedTCP rather than
    // PeerClosed, which tells a cut-off stream from a finished one.
    server.process->signal(SIGKILL);
    std::string buffer(16, '\0');
    EXPECT_THAT(stream->read(bytes(buffer)),
                HasError(code::Code::EndOfFile, "Peer already closed the session PeerClosedTCP"));
    // The shutdown reports the missing close_notify as an error, yet it still removes the session.
    EXPECT_THAT(stream->clientShutdownTLS(true),
                HasError(code::Code::NetTLSClose, "TCP EOF received before clean shutdown"));
    EXPECT_FALSE(stream->tls());
}

TEST_F(TlsTest, ASilentPeerTimesOut) {
    const TLSContext trust = tls::trustCert(ca->pem().cert);
    {
        // A TLS read: within its timeout and one slice.
        OpenSSLServer server(leafArgs());
        // Only the read timeout is short, so the wait measured below can be put down to it.
        auto stream = connect(server.port, {5s, 1s, 5s});
        ASSERT_THAT(stream, IsOk());
        ASSERT_THAT(stream->clientHandshakeTLS(trust), IsOk());
        std::string buffer(16, '\0');
        const auto start = Clock::now();
        EXPECT_THAT(stream->read(bytes(buffer)), HasError(code::Code::NetTimeout, "Failed to read tls due to timeout"));
        EXPECT_GE(Clock::now() - start, 1s);
        // The read waits in slices, so it may overrun its timeout by one: 1s of timeout, 2s for
        // the slice and 500ms of slack make 3.5s.
        EXPECT_LT(Clock::now() - start, 1s + 2s + 500ms);
        // A timeout of zero still tries once and waits one slice at most.
        const auto zero = Clock::now();
        // The timeout given here takes the place of the stream's 1s. With nothing to add for it,
        // the limit is one slice and the slack, 2.5s.
        EXPECT_THAT(stream->readTLS(bytes(buffer), quarn::time::Duration(0s)),
                    HasError(code::Code::NetTimeout, "Failed to read tls due to timeout"));
        EXPECT_LT(Clock::now() - zero, 2s + 500ms);
    }
    {
        // A handshake with a peer that accepts and says nothing.
        Listener listener;
        // Connecting succeeds although acceptStream is not called, because the kernel completes
        // TCP connections for a listening socket by itself. The handshake then waits for an answer
        // that does not come.
        auto stream = connect(listener.port, {5s, 1s, 5s});
        ASSERT_THAT(stream, IsOk());
        const auto start = Clock::now();
        EXPECT_THAT(stream->clientHandshakeTLS(trust), HasError(code::Code::NetTimeout));
        // A wait on the connect or write timeout, 5s each, would break this limit of 3s.
        EXPECT_LT(Clock::now() - start, 1s + 2s);
        EXPECT_FALSE(stream->tls());
    }
}

// The read could last 60s, so an end within 2s of the request shows that the stop cut it short.
// The error has to be Cancelled and not a timeout.
TEST_F(TlsTest, AStopRequestEndsALongTlsRead) {
    OpenSSLServer server(leafArgs());
    auto stream = connect(server.port, {5s, 60s, 5s});
    ASSERT_THAT(stream, IsOk());
    ASSERT_THAT(stream->clientHandshakeTLS(tls::trustCert(ca->pem().cert)), IsOk());
    std::atomic<bool> reading{false};
    ErrorOr<quarn::memory::View<unsigned char>> result = Error();
    auto thread = quarn::async::startThread(
        "TlsReader",
        [&] {
            std::string buffer(16, '\0');
            // Set just before the read, since nothing can be signalled from inside it.
            reading = true;
            result = stream->read(bytes(buffer));
        },
        std::stop_source());
    ASSERT_THAT(thread, IsOk());
    while (!reading) std::this_thread::sleep_for(1ms);
    // Gives the thread time to get from the flag into the blocking read; a stop that came earlier
    // would not test the interruption of a running one.
    std::this_thread::sleep_for(300ms);
    const auto stopAt = Clock::now();
    // The result is looked at only after this returns, as the reader thread writes it.
    EXPECT_THAT((*thread)->stop(true), IsOk());
    EXPECT_LT(Clock::now() - stopAt, 2s);
    EXPECT_THAT(result, HasError(code::Code::Cancelled, "Stop requested"));
}

TEST_F(TlsTest, DestroyingAStreamWhosePeerHangsIsShort) {
    OpenSSLServer server(leafArgs());
    {
        auto stream = connect(server.port, {5s, 60s, 60s});
        ASSERT_THAT(stream, IsOk());
        ASSERT_THAT(stream->clientHandshakeTLS(tls::trustCert(ca->pem().cert)), IsOk());
        // A stopped process keeps its connection open, so our side sees neither an answer nor an
        // end of file.
        server.process->signal(SIGSTOP); // never answers our close_notify
        // The stream is moved into a local of an inner block, so the time measured is that of its
        // destructor. The destructor must not wait for the 60s read and write timeouts but give up
        // within 2.5s.
        const auto start = Clock::now();
        { Stream gone(std::move(*stream)); }
        EXPECT_LE(Clock::now() - start, 2500ms);
    }
    // A stopped process does not act on most signals until it continues, so it is woken before the
    // server object goes away.
    server.process->signal(SIGCONT);
}

TEST_F(TlsTest, AForcedShutdownWithoutAnAnswerTimesOut) {
    OpenSSLServer server(leafArgs());
    auto stream = connect(server.port);
    ASSERT_THAT(stream, IsOk());
    ASSERT_THAT(stream->clientHandshakeTLS(tls::trustCert(ca->pem().cert)), IsOk());
    server.process->signal(SIGSTOP);
    const auto start = Clock::now();
    // The shutdown waits for the peer's close_notify under a limit of its own: 2.5s at most,
    // though the read timeout is 5s. The session is gone from the stream even after this failure.
    EXPECT_THAT(stream->clientShutdownTLS(false), HasError(code::Code::NetTimeout, "Failed to read tls due to timeout"));
    EXPECT_LE(Clock::now() - start, 2500ms);
    EXPECT_FALSE(stream->tls());
    server.process->signal(SIGCONT);
}

TEST(TlsContext, ACopySharesTheContextAndOutlivesTheOriginal) {
    TestCA ca("Copy CA");
    auto original = std::make_unique<TLSContext>(tls::trustCert(ca.pem().cert));
    const TLSContext copy = *original;
    // Copying adds a reference to the same SSL_CTX instead of building a second one.
    EXPECT_EQ(copy.get(), original->get());
    TLSContext moved = std::move(*original);
    EXPECT_EQ(original->get(), nullptr);
    original.reset();
    // Drops the moved reference. The original was already emptied by the move and then destroyed,
    // so the copy now holds the last one.
    moved = TLSContext();
    EXPECT_NE(copy.get(), nullptr); // still usable: the copy holds its own reference
    EXPECT_NE(SSL_CTX_get_cert_store(copy.get()), nullptr);
}

// Unlike the trust and serve factories, this one returns its failure. A std::system_error from the
// callback must keep its code and text, so that a caller can still tell ENOSPC from an OpenSSL
// error.
TEST(TlsContext, AConfigureStepThatThrowsFailsTheFactoryWithItsSystemCode) {
    const auto failed = tls::createSSLContext(
        [](ssl_ctx_st*) -> Error { throw std::system_error(ENOSPC, std::system_category(), "Cannot store"); },
        false);
    ASSERT_FALSE(failed.hasValue());
    EXPECT_EQ(failed.error().code(), std::error_code(ENOSPC, std::system_category())) << failed.error().what();
    EXPECT_THAT(failed.error().message(), HasSubstr("Cannot store"));
    // An Error it returns or throws comes back as it is.
    const auto own = tls::createSSLContext(
        [](ssl_ctx_st*) -> Error { throw quarn::makeError(code::Code::InvalidState, "Own"); }, true);
    EXPECT_THAT(own, HasError(code::Code::InvalidState, "Own"));
}

TEST(OpenSSLCategory, NamesOpenSSLErrors) {
    const auto& category = quarn::net::internal::openSSLCategory();
    EXPECT_STREQ(category.name(), "openssl");
    // OpenSSL queues errors per thread, so this also needs the earlier tests on this thread to
    // have left none behind.
    EXPECT_EQ(quarn::net::internal::lastOpenSSLError().value(), 0); // an empty queue
    // Two errors are queued, so that taking the oldest gives another result than taking the
    // latest, which is the one expected.
    ERR_put_error(ERR_LIB_SSL, 0, SSL_R_UNEXPECTED_EOF_WHILE_READING, __FILE__, __LINE__);
    ERR_put_error(ERR_LIB_PEM, 0, PEM_R_NO_START_LINE, __FILE__, __LINE__);
    const std::error_code last = quarn::net::internal::lastOpenSSLError();
    // The value is OpenSSL's packed code, library and reason together, so the reason has to be
    // extracted before it can be compared.
    EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(last.value())), PEM_R_NO_START_LINE);
    EXPECT_THAT(last.message(), HasSubstr("no start line"));
    EXPECT_EQ(ERR_peek_error(), 0u); // drained
}

} // namespace
