// TLS handshakes and pre-shared-key throughput of net::Stream, side by side
// with OpenSSL's own tools in the same run:
//
//   certificate handshakes per second (TLS 1.3, 1.2): Stream against s_server,
//       beside `openssl s_time -new` against the same s_server;
//   PSK handshakes per second (TLS 1.3): Stream against s_server -nocert -psk,
//       beside a raw-OpenSSL client loop against the same server;
//   PSK bulk throughput (TLS 1.2, AES-128-GCM) into a PSK server stream of ours:
//       Stream as the sender, beside `openssl s_client -psk` sending the same
//       bytes; and `openssl speed -evp aes-128-gcm` for the cipher alone.
//
// The CA, the leaf and the peers are made by the run itself on 127.0.0.1. The
// OpenSSL figures are reported as counters of their own entries.

#include "quarnLib/io/Fd.h"
#include "quarnLib/net/PSKContext.h"
#include "quarnLib/net/Stream.h"
#include "quarnLib/net/tls.h"
#include "quarnLib/test/net/tlsFixture.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using quarn::net::PSKContext;
using quarn::net::Stream;
using quarn::test::tls::hex;
using quarn::test::tls::OpenSSL;
using quarn::test::tls::Server;
using Clock = std::chrono::steady_clock;

// The characters of this text are the key as they stand. rawUseSession hands them to OpenSSL
// unchanged, and the openssl tools get the same bytes through hex(), since their -psk option takes
// hexadecimal.
const std::string pskKey = "YmVuY2htYXJrLWtleS10ZXh0LTAxMjM0NTY3ODk=";
const quarn::string::Str tls13Suites = "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";
// The suites differ in key exchange but share AES-128-GCM, so whichever one is agreed, the bulk
// runs encrypt with the cipher that openssl speed measures.
const quarn::string::Str tls12Ciphers = "DHE-PSK-AES128-GCM-SHA256:RSA-PSK-AES128-GCM-SHA256:PSK-AES128-GCM-SHA256";

/// The CA and a leaf, written out for s_server, made once.
struct Material {
    // Members are initialised in the order of declaration and later ones read earlier ones: the
    // leaf is issued by ca, the files go into folder, and trust takes ca's certificate. Keep that
    // order.
    quarn::test::TempFolder folder;
    quarn::test::tls::TestCA ca{"Bench CA"};
    quarn::test::tls::Pem leaf = ca.leaf("bench.test");
    std::string certFile = quarn::test::tls::writeFile(folder.path(), "leaf.pem", leaf.cert);
    std::string keyFile = quarn::test::tls::writeFile(folder.path(), "leaf.key", leaf.key);
    quarn::net::TLSContext trust = quarn::net::tls::trustCert(ca.pem().cert);

    // Built at the first call and kept until the process exits, so the certificate entries share
    // one CA and leaf. Callers fetch it before their timed loop, which keeps key generation out of
    // the figures.
    static Material& get() {
        static Material m;
        return m;
    }
};

// Gives capture group 1 of the first match, or 0 without a match, which the callers turn into an
// error. The pattern must have a group that holds a number, because std::stod throws on other
// text.
double firstNumber(const std::string& text, const std::string& pattern) {
    std::smatch m;
    if (std::regex_search(text, m, std::regex(pattern))) return std::stod(m[1]);
    return 0;
}

// Each iteration opens a new TCP connection and handshakes on it, so the time covers both. The
// protocol version is pinned on the server's side, through the s_server option passed in version.
// SIGPIPE is ignored because writing to a connection the peer has closed would otherwise end the
// process.
void certHandshakes(benchmark::State& state, const char* version) {
    ::signal(SIGPIPE, SIG_IGN);
    auto& m = Material::get();
    Server server({"-cert", m.certFile, "-key", m.keyFile, version, "-quiet"});
    for (auto _ : state) {
        auto stream = Stream::connect("127.0.0.1", server.port, {5s, 5s, 5s});
        if (!stream.hasValue() || stream->clientHandshakeTLS(m.trust).failed()) {
            state.SkipWithError("handshake failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_CertHandshake_Stream_TLS13(benchmark::State& state) { certHandshakes(state, "-tls1_3"); }
void BM_CertHandshake_Stream_TLS12(benchmark::State& state) { certHandshakes(state, "-tls1_2"); }
// Wall time is used because part of a handshake is spent waiting for the server process, which
// this thread's CPU time would leave out.
BENCHMARK(BM_CertHandshake_Stream_TLS13)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_CertHandshake_Stream_TLS12)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

/// `openssl s_time -new` for 3 s against an s_server like the one above.
void sTime(benchmark::State& state, const char* version) {
    auto& m = Material::get();
    Server server({"-cert", m.certFile, "-key", m.keyFile, version, "-quiet"});
    double perSecond = 0;
    for (auto _ : state) {
        OpenSSL sTime({"s_time", "-connect", "127.0.0.1:" + std::to_string(server.port), "-new", "-time", "3",
                       version});
        sTime.wait(30s);
        const std::string out = sTime.output();
        // "<n> connections in <t> real seconds"
        const double n = firstNumber(out, R"((\d+) connections in [\d.]+ real seconds)");
        // The word "real" selects the wall-clock line. s_time also prints its count over CPU
        // seconds, which would not compare with the real-time rate of the Stream entries.
        const double t = firstNumber(out, R"(connections in ([\d.]+) real seconds)");
        // With 1500 connections in 4 real seconds this gives 375. Output that does not match
        // leaves t at 0, and the guard then yields 0 instead of dividing by it.
        perSecond = t > 0 ? n / t : 0;
        if (perSecond == 0) state.SkipWithError(("s_time: " + out).c_str());
    }
    state.counters["handshakes_per_s"] = perSecond;
}

void BM_CertHandshake_OpenSSLsTime_TLS13(benchmark::State& state) { sTime(state, "-tls1_3"); }
void BM_CertHandshake_OpenSSLsTime_TLS12(benchmark::State& state) { sTime(state, "-tls1_2"); }
// One iteration is enough, as s_time repeats handshakes for 3 s by itself; a further iteration
// would just overwrite the rate.
BENCHMARK(BM_CertHandshake_OpenSSLsTime_TLS13)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_CertHandshake_OpenSSLsTime_TLS12)->Iterations(1)->Unit(benchmark::kSecond);

void BM_PSKHandshake_Stream_TLS13(benchmark::State& state) {
    ::signal(SIGPIPE, SIG_IGN);
    // The second argument is false for the connecting side and true for the accepting side, as the
    // two contexts of the bulk run show.
    const PSKContext context(pskKey, false, tls13Suites, tls12Ciphers);
    // With -nocert the server has no certificate to fall back on, so a handshake that succeeds has
    // used the key.
    Server server({"-nocert", "-psk", hex(pskKey), "-tls1_3", "-quiet"});
    for (auto _ : state) {
        auto stream = Stream::connect("127.0.0.1", server.port, {5s, 5s, 5s});
        if (!stream.hasValue() || stream->clientHandshakeTLS(context.tlsContext()).failed()) {
            state.SkipWithError("handshake failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PSKHandshake_Stream_TLS13)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

/// The raw-OpenSSL client: a blocking socket, a hand-built PSK session, SSL_connect, SSL_shutdown.
int rawUseSession(SSL* ssl, const EVP_MD*, const unsigned char** id, size_t* idlen, SSL_SESSION** sess) {
    // This is the identity s_server expects unless told another. It is static because OpenSSL
    // reads it after the callback has returned; the length passed on is 15, without the closing
    // null.
    static const unsigned char identity[] = "Client_identity";
    // A new session is made per call because OpenSSL takes ownership of the one returned through
    // sess, so it must not be freed or reused here.
    SSL_SESSION* s = SSL_SESSION_new();
    SSL_SESSION_set1_master_key(s, reinterpret_cast<const unsigned char*>(pskKey.data()), pskKey.size());
    // The two-byte TLS 1.3 id of TLS_AES_128_GCM_SHA256. The session's cipher ties the key to
    // SHA-256, the hash that both suites in tls13Suites use.
    static const unsigned char aes128[] = {0x13, 0x01};
    SSL_SESSION_set_cipher(s, SSL_CIPHER_find(ssl, aes128));
    SSL_SESSION_set_protocol_version(s, TLS1_3_VERSION);
    *sess = s;
    *id = identity;
    *idlen = sizeof identity - 1;
    return 1;
}

void BM_PSKHandshake_RawOpenSSL_TLS13(benchmark::State& state) {
    ::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // The session callback set below serves TLS 1.3 handshakes, so older versions are ruled out.
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx, tls13Suites.c_str());
    SSL_CTX_set_psk_use_session_callback(ctx, &rawUseSession);
    Server server({"-nocert", "-psk", hex(pskKey), "-tls1_3", "-quiet"});
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server.port);
    for (auto _ : state) {
        quarn::io::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            state.SkipWithError("connect failed");
            break;
        }
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd.get());
        // The result is kept until the SSL object has been freed, so that a failed handshake does
        // not leak it. The socket itself stays owned by fd, which closes it at the end of the
        // iteration.
        const bool ok = SSL_connect(ssl) == 1;
        SSL_shutdown(ssl);
        SSL_free(ssl);
        if (!ok) {
            state.SkipWithError("handshake failed");
            break;
        }
    }
    SSL_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PSKHandshake_RawOpenSSL_TLS13)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

/// A PSK server stream of ours that counts what arrives until the peer ends.
class Sink {
public:
    // The context is held by reference and must outlive the sink. Binding to port 0 lets the
    // kernel choose a free port, read back with getsockname. As listening starts here, a client
    // may connect before the serving thread reaches accept.
    explicit Sink(const PSKContext& context) : context_(context) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_.get(), 4);
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
    }

    /// Serves one connection on a thread; `received` counts its bytes.
    void serveOne() {
        // Reset before the thread starts, so each connection counts from zero. The previous thread
        // must have been joined by then, since assigning to a joinable std::thread terminates the
        // process.
        received = 0;
        thread_ = std::thread([this] {
            Stream s(quarn::net::Socket(quarn::io::Fd(::accept4(listener_.get(), nullptr, nullptr,
                                                                 SOCK_CLOEXEC | SOCK_NONBLOCK)),
                                        {5s, 10s, 10s}),
                     false);
            if (s.serverHandshakeTLS(context_.tlsContext()).failed()) return;
            std::string buffer(1 << 16, '\0');
            // The first read without a value ends the loop, so join() waits until the sender's
            // side of the connection is finished.
            for (;;) {
                auto r = s.read({buffer.data(), buffer.size()});
                if (!r.hasValue()) break;
                received += r->size();
            }
        });
    }
    void join() { thread_.join(); }

    std::uint16_t port = 0;
    // Atomic because the s_client run polls it while the serving thread is still adding.
    std::atomic<std::uint64_t> received{0};

private:
    const PSKContext& context_;
    quarn::io::Fd listener_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    std::thread thread_;
};

// 268,435,456 bytes, a whole multiple of the 1 MiB chunk: both senders reach it in exactly 256
// writes.
constexpr std::uint64_t bulkBytes = 256ull << 20;

void BM_PSKBulk_Stream_TLS12(benchmark::State& state) {
    ::signal(SIGPIPE, SIG_IGN);
    const PSKContext server(pskKey, true, tls13Suites, tls12Ciphers);
    const PSKContext client(pskKey, false, tls13Suites, tls12Ciphers);
    Sink sink(server);
    const std::string chunk(1 << 20, 'x');
    for (auto _ : state) {
        sink.serveOne();
        {
            // The inner scope destroys the stream before the join below, so the connection is gone
            // by the time this thread waits for the sink.
            auto stream = Stream::connect("127.0.0.1", sink.port, {5s, 10s, 10s});
            if (!stream.hasValue() || stream->clientHandshakeTLS(client.tlsContext()).failed()) {
                state.SkipWithError("handshake failed");
                sink.join();
                break;
            }
            for (std::uint64_t sent = 0; sent < bulkBytes; sent += chunk.size())
                if (stream->write({chunk.data(), chunk.size()}).failed()) state.SkipWithError("write failed");
            (void)stream->clientShutdownTLS(true);
        }
        // Joining inside the timed loop makes the figure cover the receiver's reading and
        // decrypting, not just handing the data to the socket buffers.
        sink.join();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bulkBytes));
}
BENCHMARK(BM_PSKBulk_Stream_TLS12)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_PSKBulk_OpenSSLsClient_TLS12(benchmark::State& state) {
    ::signal(SIGPIPE, SIG_IGN);
    const PSKContext server(pskKey, true, tls13Suites, tls12Ciphers);
    Sink sink(server);
    const std::string chunk(1 << 20, 'x');
    for (auto _ : state) {
        sink.serveOne();
        OpenSSL client({"s_client", "-connect", "127.0.0.1:" + std::to_string(sink.port), "-psk", hex(pskKey),
                        "-tls1_2", "-quiet"});
        for (std::uint64_t sent = 0; sent < bulkBytes; sent += chunk.size()) client.send(chunk);
        // s_client does not exit once the data is sent, so the end is found by polling the sink's
        // count each millisecond. The deadline keeps a stalled transfer from waiting for ever.
        const auto deadline = Clock::now() + 120s;
        while (sink.received < bulkBytes && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        if (sink.received < bulkBytes) state.SkipWithError(("s_client: " + client.output()).c_str());
        // Ending s_client closes its connection, which ends the sink's read loop; without this the
        // join would keep waiting.
        client.signal(SIGTERM);
        sink.join();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bulkBytes));
}
BENCHMARK(BM_PSKBulk_OpenSSLsClient_TLS12)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_AES128GCM_OpenSSLSpeed(benchmark::State& state) {
    double bytesPerSecond = 0;
    for (auto _ : state) {
        OpenSSL speed({"speed", "-evp", "aes-128-gcm", "-seconds", "2", "-bytes", "16384"});
        speed.wait(60s);
        // "Doing AES-128-GCM for 2s on 16384 size blocks: <n> AES-128-GCM's in <t>s"
        const std::string out = speed.output();
        // The leading colon skips the numbers earlier in the line, the run length and the block
        // size, and lands on the block count.
        const double n = firstNumber(out, R"(: (\d+) [^ ]+'s in)");
        const double t = firstNumber(out, R"('s in ([\d.]+)s)");
        // Blocks times block size over seconds: 500000 blocks in 2 s give 4,096,000,000 bytes per
        // second, reported below as 3906.25 MiB.
        bytesPerSecond = t > 0 ? n * 16384 / t : 0;
        if (bytesPerSecond == 0) state.SkipWithError(("speed: " + out).c_str());
    }
    state.counters["MiB_per_s"] = bytesPerSecond / (1 << 20);
}
BENCHMARK(BM_AES128GCM_OpenSSLSpeed)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
