/*
 * Builds SSL_CTX objects for TLS clients and servers. createSSLContext is the common path: it
 * makes the context, limits the protocol versions, runs the caller's configure step, checks the
 * modes and installs infoCallback; trustCert and serveCert go through it with their own steps and
 * throw on failure. An ex-data slot ties a CtxData object to a context and frees it along with the
 * context. Failure texts come from the thread's OpenSSL error queue, which reading empties, so an
 * Error must be built right after the failed call.
 */
#include "quarnLib/net/tls.h"

#include "quarnLib/error/fatality.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/net/openssl.h"
#include "quarnLib/string/format.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/util/Scope.h"

#include <fmt/compile.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <source_location>

namespace quarn::net::tls {

namespace {

// The default argument is evaluated at the call, so the Error carries the caller's location and
// not this helper's.
Error openSSLError(string::Str message, std::source_location location = std::source_location::current()) {
    return Error(internal::lastOpenSSLError(), std::move(message), location);
}

// OpenSSL runs this for the slot when an SSL_CTX is freed. `ptr` is null for a context without
// data, and deleting null does nothing.
void freeCtxData(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<CtxData*>(ptr); }

const char* orNull(const char* text) noexcept { return text != nullptr ? text : "<nullptr>"; }

void logCiphers(const ssl_st* ssl) {
    // The caller owns a "get1" list but not the ciphers in it, so only the stack is freed. A null
    // list adds no names.
    STACK_OF(SSL_CIPHER)* ciphers = SSL_get1_supported_ciphers(const_cast<SSL*>(ssl));
    const Scope freeList([ciphers] { sk_SSL_CIPHER_free(ciphers); });
    string::Str names = "\n";
    for (int i = 0; ciphers != nullptr && i < sk_SSL_CIPHER_num(ciphers); ++i) {
        names += orNull(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
        names += '\n';
    }
    QUARN_LOG(log::Topic::TLS, "TLS handshake CIPHERs in desc order of priority:", names);
}

/// A memory BIO over `text`, read-only.
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, &BIO_free_all>>;
ErrorOr<BioPtr> memoryBio(const string::Str& text) {
    // The BIO points into `text` without copying it, so `text` must outlive the BIO.
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return openSSLError("BIO_new_mem_buf failed");
    return bio;
}

} // namespace

Error CtxData::checkHandshake(ssl_st*, bool) const noexcept { return Error(); }

int getIndexForSSL_CTX_ex() noexcept {
    // The static registers one index for the process, even if threads race to the first call. A
    // second index would be another slot, where data stored under the first is not found.
    static const int index = [] {
        const int i = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL_CTX, 0, nullptr, nullptr, nullptr, &freeCtxData);
        if (i == -1)
            error::fatality(toMessage("SSL_CTX_get_ex_new_index() failed:", internal::lastOpenSSLError().message()),
                            std::source_location::current());
        return i;
    }();
    return index;
}

Error setCtxData(ssl_ctx_st* ctx, std::unique_ptr<CtxData> data) noexcept {
    const int index = getIndexForSSL_CTX_ex();
    // The slot may hold data already: it is replaced, and the old data freed.
    std::unique_ptr<CtxData> old(static_cast<CtxData*>(SSL_CTX_get_ex_data(ctx, index)));
    // Overwriting the slot does not run freeCtxData, so `old` deletes the former object on return.
    // On failure the slot keeps that object, and `data` deletes the new one.
    if (SSL_CTX_set_ex_data(ctx, index, data.get()) != 1) {
        (void)old.release(); // still in the slot
        return Error(internal::lastOpenSSLError(), "SSL_CTX_set_ex_data() failed",
                     std::pair(log::Level::Error, log::Topic::TLS));
    }
    (void)data.release();
    return Error();
}

const CtxData* ctxData(const ssl_ctx_st* ctx) noexcept {
    return static_cast<const CtxData*>(SSL_CTX_get_ex_data(ctx, getIndexForSSL_CTX_ex()));
}

ErrorOr<TLSContext> createSSLContext(const Configure& configure, bool server) noexcept {
    // An error left on this thread by an earlier call could otherwise be reported as the cause of
    // a failure here.
    ERR_clear_error();
    const SSL_METHOD* method = server ? TLS_server_method() : TLS_client_method();
    if (method == nullptr) return openSSLError(toMessage("TLS method failed server:", server));
    SSL_CTX* raw = SSL_CTX_new(method);
    if (raw == nullptr) return openSSLError("SSL_CTX_new failed");
    TLSContext context(raw); // frees the new context on every failure below
    if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1)
        return openSSLError("SSL_CTX_set_min_proto_version failed");
    // A server is thus held to TLS 1.2, while a client may go higher. Both limits are set before
    // configure runs, so that step can still change them.
    if (server && SSL_CTX_set_max_proto_version(raw, TLS1_2_VERSION) != 1)
        return openSSLError("SSL_CTX_set_max_proto_version failed");
    if (auto e = guarded([&] { return configure(raw); }); e) return e;

    // Checked after configure, which may have changed the modes. With partial writes off,
    // SSL_write succeeds only once the whole buffer is written; with moving buffers off, a retried
    // write must pass the same buffer.
    const long mode = SSL_CTX_get_mode(raw);
    const bool expected = (mode & SSL_MODE_ENABLE_PARTIAL_WRITE) == 0 &&
                          (mode & SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER) == 0 && (mode & SSL_MODE_AUTO_RETRY) != 0 &&
                          (mode & SSL_MODE_SEND_FALLBACK_SCSV) == 0 && (mode & SSL_MODE_ASYNC) == 0;
    if (!expected) error::fatality("Failed to evaluate: isEnabled == expected", std::source_location::current());
    SSL_CTX_set_info_callback(raw, &infoCallback);
    return context;
}

Error configureTrust(ssl_ctx_st* ctx, const string::Str& caPem) noexcept {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return openSSLError("X509_STORE_new failed");
    Scope freeStore([store] { X509_STORE_free(store); });
    auto bio = memoryBio(caPem);
    if (!bio.hasValue()) return std::move(bio).error();
    // Every certificate of the text: during a rotation the file holds the old CA
    // and the new one. Blocks of other kinds (a key) are skipped by the reader.
    std::size_t trusted = 0;
    for (;;) {
        const X509Ptr cert(PEM_read_bio_X509(bio->get(), nullptr, nullptr, nullptr));
        if (!cert) break;
        // The store takes its own reference, so `cert` can drop ours after each round.
        if (X509_STORE_add_cert(store, cert.get()) != 1) return openSSLError("X509_STORE_add_cert failed");
        ++trusted;
    }
    // The reader ends at the text's end with "no start line"; anything else is a
    // broken certificate, which fails the whole text rather than trusting part of it.
    const unsigned long last = ERR_peek_last_error();
    // With two certificates the third read finds no start line and `trusted` is 2: the end. An
    // empty text stops the same way with `trusted` at 0 and is refused. The peek above leaves the
    // entry in the queue for openSSLError.
    const bool atEnd = trusted > 0 && ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
    if (!atEnd) return openSSLError("PEM_read_bio_X509 failed");
    ERR_clear_error();
    // The context now owns the store, so the Scope must let go of it or it would be freed twice.
    // `ctx` is first touched here, after the whole text was read, so a bad text leaves it
    // unchanged.
    SSL_CTX_set_cert_store(ctx, store);
    freeStore.release();
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return Error();
}

TLSContext trustCert(const string::Str& caPem) {
    auto context = createSSLContext([&](ssl_ctx_st* ctx) { return configureTrust(ctx, caPem); }, false);
    if (!context.hasValue()) throw std::move(context).error();
    return std::move(*context);
}

TLSContext serveCert(const string::Str& certPem, const string::Str& keyPem) {
    auto context = createSSLContext(
        [&](ssl_ctx_st* ctx) {
            auto cert = getX509fromCert(certPem);
            if (!cert.hasValue()) throw std::move(cert).error();
            auto key = getPrivateKey(keyPem);
            if (!key.hasValue()) throw std::move(key).error();
            // Fails when the key does not belong to the certificate. The context takes its own
            // references, so `cert` and `key` may end with the lambda; the 1 lets them replace a
            // pair set before.
            if (SSL_CTX_use_cert_and_key(ctx, cert->get(), key->get(), nullptr, 1) != 1)
                throw openSSLError("SSL_CTX_use_cert_and_key failed");
            return Error();
        },
        true);
    if (!context.hasValue()) throw std::move(context).error();
    return std::move(*context);
}

ErrorOr<X509Ptr> getX509fromCert(const string::Str& pem) noexcept {
    auto bio = memoryBio(pem);
    if (!bio.hasValue()) return std::move(bio).error();
    // Reads only the first certificate of the text, so serveCert takes no intermediate
    // certificates from it.
    X509Ptr cert(PEM_read_bio_X509(bio->get(), nullptr, nullptr, nullptr));
    if (!cert) return openSSLError("PEM_read_bio_X509 failed");
    return cert;
}

ErrorOr<PKeyPtr> getPrivateKey(const string::Str& pem) noexcept {
    auto bio = memoryBio(pem);
    if (!bio.hasValue()) return std::move(bio).error();
    // Blocks before the key that are not private keys are skipped, so the key may follow a
    // certificate in the same text.
    PKeyPtr key(PEM_read_bio_PrivateKey(bio->get(), nullptr, nullptr, nullptr));
    if (!key) return openSSLError("PEM_read_bio_PrivateKey failed");
    return key;
}

void infoCallback(const ssl_st* ssl, int where, int) {
    // OpenSSL also calls this for state changes, reads, writes and alerts; only the start and the
    // end of a handshake are recorded.
    if ((where & (SSL_CB_HANDSHAKE_START | SSL_CB_HANDSHAKE_DONE)) == 0) return;
    // Asked this early because logCiphers builds its whole list before it reaches its own log
    // call.
    if (!log::isEnabled(log::Topic::TLS)) return;
    const char* version = orNull(SSL_get_version(ssl));
    const char* state = orNull(SSL_state_string_long(ssl));
    const auto location = std::source_location::current();
    if ((where & SSL_CB_HANDSHAKE_START) != 0) {
        QUARN_LOG(log::Topic::TLS, string::formatLocationNoFatality(
                                       FMT_COMPILE("TLS handshake starting, version={} state={}"), location,
                                       string::StrView(version), string::StrView(state)));
    } else {
        // Read only at the end, as no suite has been agreed on when a first handshake starts.
        const char* cipher = orNull(SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)));
        QUARN_LOG(log::Topic::TLS, string::formatLocationNoFatality(
                                       FMT_COMPILE("TLS handshake done, version={} state={} cipher={}"), location,
                                       string::StrView(version), string::StrView(state), string::StrView(cipher)));
    }
    logCiphers(ssl);
}

} // namespace quarn::net::tls
