// cloud-sim-client: a reference client of the cloud line protocol on raw
// OpenSSL, for checking the simulator on its own (the gateway's client is
// checked against the simulator elsewhere). One conversation per run:
//
//   cloud-sim-client --port N --ca FILE --keys FILE [--token T] [--tls12]
//                    [--upload FILE | --hl7 FILE | --sized [--out FILE]] LINE
//
// Prelude, certificate TLS verified against the CA, the request line, then:
// the free-text reply up to the server's close_notify (default); --sized:
// "OK|<size>", the switch to the pre-shared-key session on the same socket and
// the body; --upload: "OK", the switch, the file, the last answer; --hl7: "OK",
// the file in the certificate session, the last answer. The key is derived for
// --token (default: the line's first field) from the key file; --tls12 limits
// the pre-shared-key session to TLS 1.2. Prints one JSON line: the replies, the
// body's size and SHA-256, the pre-shared-key session's protocol. Exits 1 with
// the reason on any failure.

#include "Keys.h"
#include "Tls.h"

#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using cloudsim::SslCtxPtr;
using cloudsim::SslPtr;

// The OpenSSL callbacks take no user argument, so the key reaches them through this pointer. main
// sets it before the handshakes to a string that lives until the conversation ends.
const std::string* pskKey = nullptr;

// Offers the key for TLS 1.3 as a ready-made session. Returning 1 with no session offers no key, 0
// aborts the handshake. On success OpenSSL takes over the session but not the identity, hence the
// static array; its length leaves out the terminating null, 16 - 1 = 15.
int useSession(SSL* ssl, const EVP_MD* md, const unsigned char** id, size_t* idLength, SSL_SESSION** session) {
    static const unsigned char aes128gcmsha256[] = {0x13, 0x01};
    static const char identity[] = "Client_identity";
    *session = nullptr;
    const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, aes128gcmsha256);
    // md is null for the first hello; if the server asks for a second one, it is the chosen
    // cipher's hash, and a key bound to another hash would not fit.
    if (cipher == nullptr || (md != nullptr && md != SSL_CIPHER_get_handshake_digest(cipher))) return 1;
    SSL_SESSION* s = SSL_SESSION_new();
    if (s == nullptr ||
        SSL_SESSION_set1_master_key(s, reinterpret_cast<const unsigned char*>(pskKey->data()), pskKey->size()) != 1 ||
        SSL_SESSION_set_cipher(s, cipher) != 1 || SSL_SESSION_set_protocol_version(s, TLS1_3_VERSION) != 1) {
        SSL_SESSION_free(s);
        return 0;
    }
    *session = s;
    *id = reinterpret_cast<const unsigned char*>(identity);
    *idLength = sizeof identity - 1;
    return 1;
}

unsigned int client12(SSL*, const char*, char* identity, unsigned int maxIdentity, unsigned char* psk,
                      unsigned int maxPsk) {
    // "Nothing" needs 8 bytes with its terminating null; a result of 0 makes the handshake fail.
    if (maxIdentity < 8 || pskKey->size() > maxPsk) return 0;
    std::strcpy(identity, "Nothing");
    std::memcpy(psk, pskKey->data(), pskKey->size());
    return static_cast<unsigned int>(pskKey->size());
}

[[noreturn]] void fail(const std::string& why) {
    throw std::runtime_error(why + " (" + cloudsim::takeSslErrors() + ")");
}

// A close or failure before size bytes gives a shorter string, not an exception: if only one byte
// of "OK" arrives, the result is "O".
std::string readExact(SSL* ssl, std::size_t size) {
    std::string out(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        const long n = cloudsim::sslRead(ssl, out.data() + got, size - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

std::string readToClose(SSL* ssl) {
    std::string out;
    char buffer[65536];
    for (long n; (n = cloudsim::sslRead(ssl, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

} // namespace

int main(int argc, char** argv) {
    // OpenSSL writes to the socket with a plain write, so without this a server that has gone away
    // would kill the process instead of failing the call.
    std::signal(SIGPIPE, SIG_IGN);
    std::map<std::string, std::string> o;
    std::string line;
    bool sized = false, tls12 = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--sized") sized = true;
        else if (a == "--tls12") tls12 = true;
        else if (a.rfind("--", 0) == 0 && i + 1 < argc) o[a] = argv[++i];
        else line = a;
    }
    // Stands outside the try block so that the error line still carries the replies gathered
    // before the failure.
    nlohmann::json result;
    try {
        const cloudsim::Keys keys = cloudsim::readKeyFile(o.at("--keys"));
        // "abc/x|1" gives "abc"; a line with neither separator is the token as a whole.
        const std::string token = o.count("--token") ? o["--token"] : line.substr(0, line.find_first_of("/|"));
        const std::string key = cloudsim::derivePsk(keys, token);
        pskKey = &key;

        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(std::stoul(o.at("--port"))));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Each blocked receive gives up after 30 seconds, also inside OpenSSL, where sslRead
        // reports it as -1.
        const timeval timeout{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("connect failed");
        // The prelude travels in the clear before TLS begins; its answer is read as exactly two
        // bytes, so nothing that follows is taken from the socket.
        if (::send(fd, "!COMMAND", 8, MSG_NOSIGNAL) != 8) fail("cannot send the prelude");
        char answer[2];
        if (::recv(fd, answer, 2, MSG_WAITALL) != 2) fail("no answer to the prelude");
        if (std::string(answer, 2) != "OK") fail("prelude answered " + std::string(answer, 2));

        SslCtxPtr certCtx(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_set_min_proto_version(certCtx.get(), TLS1_2_VERSION);
        SSL_CTX_set_verify(certCtx.get(), SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_load_verify_locations(certCtx.get(), o.at("--ca").c_str(), nullptr) != 1) fail("cannot load the CA");
        SslPtr ssl(SSL_new(certCtx.get()));
        SSL_set_fd(ssl.get(), fd);
        if (SSL_connect(ssl.get()) != 1) fail("certificate handshake failed");
        if (!cloudsim::sslWriteAll(ssl.get(), line)) fail("cannot send the line");

        // Ends the current session and starts the next on the same connection. Both close_notify
        // alerts must pass first, or leftover records of the old session would be read as part of
        // the new handshake. Once readToClose has seen the server's alert, only ours is still to
        // be sent.
        const auto switchToPsk = [&] {
            if (!cloudsim::closeNotifyExchange(ssl.get())) fail("no close_notify from the server");
            // SSL_set_fd does not hand over the descriptor, so freeing the SSL object leaves the
            // socket open.
            ssl.reset();
            SslCtxPtr pskCtx(SSL_CTX_new(TLS_client_method()));
            SSL_CTX_set_min_proto_version(pskCtx.get(), TLS1_2_VERSION);
            if (tls12) SSL_CTX_set_max_proto_version(pskCtx.get(), TLS1_2_VERSION);
            SSL_CTX_set_ciphersuites(pskCtx.get(), "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256");
            SSL_CTX_set_cipher_list(pskCtx.get(), "PSK-AES128-GCM-SHA256");
            SSL_CTX_set_psk_use_session_callback(pskCtx.get(), useSession);
            SSL_CTX_set_psk_client_callback(pskCtx.get(), client12);
            ssl.reset(SSL_new(pskCtx.get()));
            SSL_set_fd(ssl.get(), fd);
            if (SSL_connect(ssl.get()) != 1) fail("pre-shared-key handshake failed");
            // OpenSSL reports an accepted TLS 1.3 key as a reused session. TLS 1.2 needs no such
            // test, since the one cipher offered for it here requires the key.
            if (SSL_version(ssl.get()) == TLS1_3_VERSION && !SSL_session_reused(ssl.get()))
                fail("the TLS 1.3 session did not use the pre-shared key");
            result["psk"] = SSL_get_version(ssl.get());
        };
        const auto sendFile = [&](const std::string& path) {
            std::ifstream in(path, std::ios::binary);
            std::vector<char> buffer(1 << 20);
            // The last block is usually short: read then fails, but gcount still holds its bytes.
            // A file of 2,500,000 bytes goes out as 1,048,576 twice and then 402,848; the next
            // read gives 0 and ends the loop.
            while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
                if (!cloudsim::sslWriteAll(ssl.get(), buffer.data(), static_cast<std::size_t>(in.gcount())))
                    fail("cannot send the body");
        };

        if (o.count("--upload") || o.count("--hl7")) {
            result["reply"] = readExact(ssl.get(), 2);
            if (result["reply"] != "OK") throw std::runtime_error("upload refused: " + result["reply"].get<std::string>());
            // The switch waits until the "OK" has been read from the old session; sendFile
            // captures ssl by reference and so writes to whichever session is current.
            if (o.count("--upload")) switchToPsk();
            sendFile(o.count("--upload") ? o["--upload"] : o["--hl7"]);
            result["last"] = readExact(ssl.get(), 2);
        } else if (sized) {
            const std::string head = readToClose(ssl.get());
            result["reply"] = head;
            if (head.rfind("OK|", 0) != 0) throw std::runtime_error("not a sized reply: " + head);
            // "OK|1500" gives 1500; text that does not start with a number throws and ends in the
            // error line.
            const std::uint64_t size = std::stoull(head.substr(3));
            switchToPsk();
            std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
            EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
            std::ofstream out;
            if (o.count("--out")) out.open(o["--out"], std::ios::binary);
            std::vector<char> buffer(1 << 20);
            std::uint64_t got = 0;
            std::string body;
            while (got < size) {
                // Asks for no more than is still due: with 1,048,600 announced and 1,048,576 read,
                // the request is for 24 bytes.
                const long n = cloudsim::sslRead(ssl.get(), buffer.data(), std::min<std::uint64_t>(buffer.size(), size - got));
                if (n <= 0) break;
                EVP_DigestUpdate(md.get(), buffer.data(), static_cast<std::size_t>(n));
                if (out.is_open()) out.write(buffer.data(), n);
                // Bodies of up to 1 MiB are also kept for the JSON line; larger ones are hashed as
                // they pass.
                if (size <= (1 << 20)) body.append(buffer.data(), static_cast<std::size_t>(n));
                got += static_cast<std::uint64_t>(n);
            }
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            EVP_DigestFinal_ex(md.get(), digest, &length);
            result["size"] = got;
            result["sha256"] = cloudsim::toHex(std::string(reinterpret_cast<char*>(digest), length));
            if (size <= (1 << 20)) result["body"] = body;
            // Checked last, so that the size and hash of what did arrive are already in the
            // result.
            if (got < size) throw std::runtime_error("body ended after " + std::to_string(got) + " bytes");
        } else {
            result["reply"] = readToClose(ssl.get());
        }
        cloudsim::closeNotifyExchange(ssl.get());
        ssl.reset();
        ::close(fd);
    } catch (const std::exception& e) {
        result["error"] = e.what();
        // Replies may hold bytes that are not UTF-8; they are replaced, because dump would
        // otherwise throw, here outside the try block.
        std::cout << result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
        return 1;
    }
    std::cout << result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    return 0;
}
