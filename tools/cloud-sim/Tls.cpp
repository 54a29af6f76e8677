/*
 * Builds the two kinds of server context and wraps the blocking OpenSSL calls of one connection.
 * Both contexts start from the same base, TLS 1.2 to 1.3; the pre-shared-key one adds a callback
 * for each protocol version. These callbacks get no user pointer, so setPskKey leaves a pointer to
 * the key in the SSL object and keyOf fetches it during the handshake. The read and write helpers
 * turn OpenSSL results into plain counts and flags, and takeSslErrors drains the thread's error
 * queue into the exception texts.
 */
#include "Tls.h"

#include <openssl/err.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

namespace cloudsim {

namespace {

constexpr const char* identity13 = "Client_identity";
constexpr const char* identity12 = "Nothing";

int keyIndex() {
    // The static makes OpenSSL hand out the slot number once, even when several threads arrive
    // together; setPskKey and keyOf must use the same slot.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

const std::string* keyOf(SSL* ssl) {
    return static_cast<const std::string*>(SSL_get_ex_data(ssl, keyIndex()));
}

// TLS 1.3: a session whose master key is the key text, with the cipher
// TLS_AES_128_GCM_SHA256, for the identity "Client_identity".
int findSession(SSL* ssl, const unsigned char* identity, size_t length, SSL_SESSION** session) {
    *session = nullptr;
    const std::string* key = keyOf(ssl);
    // Returning 1 with no session means the identity is unknown and the handshake goes on without
    // this key; the 0 below aborts it.
    if (key == nullptr || length != std::strlen(identity13) || std::memcmp(identity, identity13, length) != 0) return 1;
    static const unsigned char aes128gcmsha256[] = {0x13, 0x01};
    const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, aes128gcmsha256);
    SSL_SESSION* s = SSL_SESSION_new();
    if (cipher == nullptr || s == nullptr ||
        SSL_SESSION_set1_master_key(s, reinterpret_cast<const unsigned char*>(key->data()), key->size()) != 1 ||
        SSL_SESSION_set_cipher(s, cipher) != 1 || SSL_SESSION_set_protocol_version(s, TLS1_3_VERSION) != 1) {
        SSL_SESSION_free(s);
        return 0;
    }
    *session = s;
    return 1;
}

// TLS 1.2: the key bytes for the identity "Nothing".
unsigned int serverCallback(SSL* ssl, const char* identity, unsigned char* psk, unsigned int maxLength) {
    const std::string* key = keyOf(ssl);
    // A result of 0 tells OpenSSL there is no key; the size test keeps the copy inside psk.
    if (key == nullptr || identity == nullptr || std::strcmp(identity, identity12) != 0 || key->size() > maxLength)
        return 0;
    std::memcpy(psk, key->data(), key->size());
    return static_cast<unsigned int>(key->size());
}

SslCtxPtr newServerContext() {
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) throw std::runtime_error("SSL_CTX_new failed: " + takeSslErrors());
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
    // No session tickets: nothing is resumed, and no stray records follow a handshake.
    SSL_CTX_set_num_tickets(ctx.get(), 0);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    return ctx;
}

} // namespace

std::string takeSslErrors() {
    std::string text;
    for (unsigned long e; (e = ERR_get_error()) != 0;) {
        char buffer[256];
        ERR_error_string_n(e, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text.empty() ? "no reason given" : text;
}

SslCtxPtr makeCertContext(const std::string& certFile, const std::string& keyFile) {
    SslCtxPtr ctx = newServerContext();
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1)
        throw std::runtime_error("cannot use the certificate " + certFile + " and key " + keyFile + ": " +
                                 takeSslErrors());
    return ctx;
}

SslCtxPtr makePskContext() {
    SslCtxPtr ctx = newServerContext();
    // TLS 1.3 ties a pre-shared key to a hash, not to one cipher: both suites use SHA-256, so the
    // session from findSession fits either.
    if (SSL_CTX_set_ciphersuites(ctx.get(), "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256") != 1 ||
        SSL_CTX_set_cipher_list(ctx.get(), "PSK-AES128-GCM-SHA256:DHE-PSK-AES128-GCM-SHA256") != 1)
        throw std::runtime_error("cannot set the PSK ciphers: " + takeSslErrors());
    SSL_CTX_set_dh_auto(ctx.get(), 1);
    SSL_CTX_set_psk_find_session_callback(ctx.get(), findSession);
    SSL_CTX_set_psk_server_callback(ctx.get(), serverCallback);
    return ctx;
}

void setPskKey(SSL* ssl, const std::string* key) {
    SSL_set_ex_data(ssl, keyIndex(), const_cast<std::string*>(key));
}

bool sslWriteAll(SSL* ssl, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        std::size_t written = 0;
        if (SSL_write_ex(ssl, p, size, &written) != 1) return false;
        p += written;
        size -= written;
    }
    return true;
}

long sslRead(SSL* ssl, void* data, std::size_t size) {
    std::size_t got = 0;
    if (SSL_read_ex(ssl, data, size, &got) == 1) return static_cast<long>(got);
    // SSL_get_error also looks at the error queue, so the queue is cleared only after it; leftover
    // entries would distort the next verdict. A receive timeout ends as -1.
    const int err = SSL_get_error(ssl, 0);
    ERR_clear_error();
    return err == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

bool closeNotifyExchange(SSL* ssl) {
    // 1 means both alerts have passed, 0 that ours is sent and the peer's is outstanding; the loop
    // then reads on until it comes.
    const int first = SSL_shutdown(ssl);
    if (first == 1) return true;
    if (first < 0) {
        ERR_clear_error();
        return false;
    }
    char buffer[16384];
    for (;;) {
        const long n = sslRead(ssl, buffer, sizeof buffer);
        if (n == 0) return (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0;
        if (n < 0) return false;
    }
}

} // namespace cloudsim
