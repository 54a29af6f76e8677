/*
 * Sets up pre-shared-key TLS on an SSL_CTX and supplies the callbacks that OpenSSL runs during a
 * handshake. The step made by setupContext stores a Keys object in the context's data slot and
 * installs the callbacks of one side; these later go from the SSL back to its SSL_CTX, find the
 * Keys there and hand out the key. Without Keys in the slot they log an error and refuse. On the
 * client, verifyPeer and checkHandshake turn down a peer that answers without the key.
 */
#include "quarnLib/net/psk.h"

#include "quarnLib/log/sink/sanitize.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/net/openssl.h"
#include "quarnLib/string/format.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/util/numCast.h"

#include <fmt/compile.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace quarn::net::psk {

namespace {

const log::Selector tlsError{std::pair(log::Level::Error, log::Topic::TLS)};

/// "<call> failed err=" and the text of the most recent OpenSSL error, read
/// only when the record is written.
void logOpenSSLFailure(string::StrView call) {
    QUARN_LOG(tlsError, string::Str(call) + " failed err=" + toString(internal::lastOpenSSLError()));
}

/// Accepts a certificate only where it comes with the key: the TLS 1.2 RSA-PSK
/// key exchange. Nothing is trusted otherwise (the store is empty).
int verifyPeer(int preverified, X509_STORE_CTX* store) {
    if (preverified == 1) return 1;
    // OpenSSL passes only the store context; the SSL sits in its ex data. The pending cipher is
    // asked for because the negotiated suite is not yet the current one while the certificate is
    // being checked.
    const auto* ssl = static_cast<const SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const SSL_CIPHER* cipher = ssl != nullptr ? SSL_get_pending_cipher(ssl) : nullptr;
    return cipher != nullptr && SSL_version(ssl) < TLS1_3_VERSION && SSL_CIPHER_get_kx_nid(cipher) == NID_kx_rsa_psk
               ? 1
               : 0;
}

} // namespace

ErrorOr<std::uint64_t> Keys::copyPSKInto(memory::View<unsigned char> buffer) const noexcept {
    if (key_.empty()) return makeError(error::Code::NotInitialized, "TLS PSK is empty");
    // Must come before the memcpy, which has no bound of its own: a 32-byte key and a 16-byte
    // buffer give InvalidParam and leave the buffer untouched.
    if (key_.size() > buffer.size())
        return makeError(error::Code::InvalidParam,
                         toMessage("PSK size", key_.size(), "is greater than the available buffer size for the PSK",
                                   buffer.size()));
    std::memcpy(buffer.data(), key_.data(), key_.size());
    QUARN_LOG(log::Topic::TLS, "Copied PSK");
    return std::uint64_t{key_.size()};
}

Error Keys::checkHandshake(ssl_st* ssl, bool client) const noexcept {
    // A pre-shared key accepted in TLS 1.3 counts as a resumed session, so any value but 1 means
    // that the handshake went through without it. Servers and older versions pass here; for a TLS
    // 1.2 client verifyPeer judges the certificate.
    if (!client || SSL_version(ssl) < TLS1_3_VERSION || SSL_session_reused(ssl) == 1) return Error();
    return makeError(error::Code::NetTLS, "TLS PSK was not used by the peer", tlsError);
}

std::function<void(ssl_ctx_st*)> setupContext(string::StrView key, bool server) {
    // The lambda owns a copy of the key, as the view may be gone when the step runs. Each run
    // makes a new Keys, so one step can set up several contexts.
    return [key = string::Str(key), server](ssl_ctx_st* ctx) {
        if (auto e = tls::setCtxData(ctx, std::make_unique<Keys>(key, server)); e) throw e;
        if (server) {
            QUARN_LOG(log::Topic::TLS, "PSK setup (server) called");
            SSL_CTX_set_psk_server_callback(ctx, &PSKServerCallback);
            return;
        }
        QUARN_LOG(log::Topic::TLS, "PSK setup (client) called");
        X509_STORE* empty = X509_STORE_new();
        if (empty == nullptr) throw Error(internal::lastOpenSSLError(), "X509_STORE_new failed");
        // The context takes over the store, so it is not freed here. No chain verifies against an
        // empty store, which leaves the decision to verifyPeer.
        SSL_CTX_set_cert_store(ctx, empty);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &verifyPeer);
        SSL_CTX_set_psk_client_callback(ctx, &PSKClientCallbackLegacy);
        SSL_CTX_set_psk_use_session_callback(ctx, &PSKClientCallback);
    };
}

const Keys* findKeys(const ssl_st* ssl) noexcept {
    // Gives null for an empty slot and also for one holding another kind of CtxData, so callers
    // must check.
    return dynamic_cast<const Keys*>(tls::ctxData(SSL_get_SSL_CTX(ssl)));
}

int PSKClientCallback(ssl_st* ssl, const evp_md_st* md, const unsigned char** id, std::size_t* idlen,
                      ssl_session_st** sess) {
    const Keys* keys = findKeys(ssl);
    if (keys == nullptr) {
        QUARN_LOG(tlsError, "Client PSK could not be retrieved");
        return 0;
    }
    // An empty key is refused here as the TLS 1.2 callbacks refuse it.
    if (keys->pskView().size() == 0) {
        QUARN_LOG(tlsError, "Client PSK could not be retrieved", makeError(error::Code::NotInitialized, "TLS PSK is empty"));
        return 0;
    }
    // Frees the session on the early returns below; only full success releases it.
    std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> session(SSL_SESSION_new(), &SSL_SESSION_free);
    if (!session) {
        logOpenSSLFailure("SSL_SESSION_new()");
        return 0;
    }
    const auto key = keys->pskView();
    if (SSL_SESSION_set1_master_key(session.get(), key.data(), key.size()) != 1) {
        logOpenSSLFailure("SSL_SESSION_set1_master_key()");
        return 0;
    }
    static constexpr unsigned char aes128GcmSha256[] = {0x13, 0x01};
    // No earlier handshake has filled this session in, so its suite and protocol version must be
    // set by hand next to the key. SSL_CIPHER_find takes the suite's two bytes as they go on the
    // wire.
    const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, aes128GcmSha256);
    if (cipher == nullptr) {
        logOpenSSLFailure("SSL_CIPHER_find()");
        return 0;
    }
    if (SSL_SESSION_set_cipher(session.get(), cipher) != 1) {
        logOpenSSLFailure("SSL_SESSION_set_cipher()");
        return 0;
    }
    if (SSL_SESSION_set_protocol_version(session.get(), TLS1_3_VERSION) != 1) {
        logOpenSSLFailure("SSL_SESSION_set_protocol_version()");
        return 0;
    }
    // A TLS 1.3 key is tied to its suite's hash, so another handshake digest makes it unusable. A
    // null `md` names no digest, and there is nothing to compare.
    if (md != nullptr) {
        const EVP_MD* digest = SSL_CIPHER_get_handshake_digest(cipher);
        const char* mdName = EVP_MD_get0_name(md);
        const char* digestName = digest != nullptr ? EVP_MD_get0_name(digest) : nullptr;
        if (mdName == nullptr || digestName == nullptr || std::strcmp(mdName, digestName) != 0) {
            QUARN_LOG(tlsError, string::formatLocationNoFatality(
                                    FMT_COMPILE("PSK not usable due to handshake digest mismatch md={} digest={}"),
                                    std::source_location::current(), string::StrView(mdName ? mdName : "<nullptr>"),
                                    string::StrView(digestName ? digestName : "<nullptr>")));
            return 0;
        }
    }
    // release() passes the session to OpenSSL, which frees it. `*id` points into the Keys and is
    // not a copy, so it is valid only while the SSL_CTX keeps them.
    const auto identity = keys->identityView();
    *sess = session.release();
    *id = identity.size() > 0 ? identity.data() : nullptr;
    *idlen = identity.size();
    return 1;
}

unsigned int PSKClientCallbackLegacy(ssl_st* ssl, const char* hint, char* identity, unsigned int maxIdentityLen,
                                     unsigned char* psk, unsigned int maxPskLen) {
    QUARN_LOG(log::Topic::TLS, "PSK callback", "max id length:", maxIdentityLen, "max PSK length:", maxPskLen);
    if (hint != nullptr) QUARN_LOG(log::Topic::TLS, "PSK hint:", log::sink::escapeControls(log::sink::sanitizeUtf8(hint)));
    // One byte is kept for the zero: a maxIdentityLen of 5 gives "Noth" and a zero byte. Testing
    // for 0 first keeps maxIdentityLen - 1 from wrapping round to a huge number.
    if (maxIdentityLen > 0) {
        const std::size_t n = std::min<std::size_t>(tls12Identity.size(), maxIdentityLen - 1);
        std::memcpy(identity, tls12Identity.data(), n);
        identity[n] = '\0';
    }
    const Keys* keys = findKeys(ssl);
    if (keys == nullptr) {
        QUARN_LOG(tlsError, "Client PSK could not be retrieved");
        return 0;
    }
    auto copied = keys->copyPSKInto({psk, maxPskLen});
    if (!copied.hasValue()) {
        QUARN_LOG(tlsError, "Client PSK could not be retrieved", copied.error());
        return 0;
    }
    // The number cannot exceed maxPskLen, as copyPSKInto refuses a longer key, so it fits the
    // narrower type.
    return numCast<unsigned int>(*copied);
}

unsigned int PSKServerCallback(ssl_st* ssl, const char* identity, unsigned char* psk, unsigned int maxPskLen) {
    QUARN_LOG(log::Topic::TLS, "Server PSK callback identity",
              log::sink::escapeControls(log::sink::sanitizeUtf8(identity != nullptr ? identity : "<nullptr>")),
              "Max PSK length:", maxPskLen);
    // Returning 0 tells OpenSSL that there is no key for this identity. Under TLS 1.3 this happens
    // before the key is looked up and without an error record.
    if (SSL_version(ssl) >= TLS1_3_VERSION) return 0;
    const Keys* keys = findKeys(ssl);
    if (keys == nullptr) {
        QUARN_LOG(tlsError, "Server psk could not retrieve");
        return 0;
    }
    auto copied = keys->copyPSKInto({psk, maxPskLen});
    if (!copied.hasValue()) {
        QUARN_LOG(tlsError, "Server psk could not retrieve", copied.error());
        return 0;
    }
    return numCast<unsigned int>(*copied);
}

} // namespace quarn::net::psk
