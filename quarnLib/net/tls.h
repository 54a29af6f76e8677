#pragma once
// TLS contexts: the one factory that builds every OpenSSL SSL_CTX of the system,
// the two certificate configurations (trust the CAs of a PEM text; serve a
// certificate), PEM readers, the handshake log callback and the SSL_CTX data slot.
//
//   TLSContext ca = tls::trustCert(caPem);            // client: verify the peer against the CAs in caPem
//   TLSContext server = tls::serveCert(certPem, keyPem); // server: TLS 1.2 with a certificate
//
// Every context has TLS 1.2 as its lowest version (servers also as their
// highest) and logs its handshakes on the TLS topic. Failures of OpenSSL carry
// the most recent OpenSSL error in the "openssl" category (net/openssl.h).

#include "quarnLib/error/Error.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/net/TLSContext.h"
#include "quarnLib/string/Str.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>

struct ssl_st;

namespace quarn::net::tls {

/// The deleter of single-owner pointers to OpenSSL objects: calls `Free`.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const noexcept { Free(p); }
};

using X509Ptr = std::unique_ptr<X509, Deleter<X509, &X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, &EVP_PKEY_free>>;

/// What a context keeps in its data slot (getIndexForSSL_CTX_ex). The SSL_CTX
/// owns it: it is deleted when the last reference to the SSL_CTX goes, so that
/// callbacks of handshakes still running on a replaced context find it intact.
class CtxData {
public:
    virtual ~CtxData() = default;
    /// Judges a handshake that OpenSSL completed on a session of the context; a
    /// failure makes the handshake fail. No error by default.
    virtual Error checkHandshake(ssl_st* ssl, bool client) const noexcept;
};

/// The process-wide index of the SSL_CTX data slot, made on first use; the slot
/// holds a CtxData, deleted with its SSL_CTX. No index is fatal
/// ("SSL_CTX_get_ex_new_index() failed:" and the OpenSSL error).
int getIndexForSSL_CTX_ex() noexcept;

/// Hands `data` to `ctx`'s data slot; the SSL_CTX owns it from then on (also on
/// failure, when it is deleted at once). Failure: "SSL_CTX_set_ex_data() failed".
Error setCtxData(ssl_ctx_st* ctx, std::unique_ptr<CtxData> data) noexcept;
/// What `ctx`'s data slot holds, or null.
const CtxData* ctxData(const ssl_ctx_st* ctx) noexcept;

/// A step that configures a new SSL_CTX. An Error it returns, or any exception
/// it throws, fails the factory.
using Configure = std::function<Error(ssl_ctx_st*)>;

/// Builds one context: a TLS server or client method, lowest version TLS 1.2
/// (servers also highest), then `configure`, then the mode check (OpenSSL's
/// defaults; anything else is fatal) and the handshake log callback. The new
/// SSL_CTX is freed on every failure.
ErrorOr<TLSContext> createSSLContext(const Configure& configure, bool server) noexcept;

/// The configuration that trusts exactly the certificates of `caPem`, every one
/// of them (a CA file holds the old and the new CA during a rotation), and
/// verifies the peer against them (no system store, no host-name check). PEM
/// blocks of other kinds are skipped. A text without a certificate, or with a
/// certificate block that does not read, fails as a whole: "PEM_read_bio_X509
/// failed".
Error configureTrust(ssl_ctx_st* ctx, const string::Str& caPem) noexcept;

/// A client context that trusts the certificates of `caPem` (configureTrust);
/// throws the factory's Error ("PEM_read_bio_X509 failed" for a text without
/// one or with a broken one).
TLSContext trustCert(const string::Str& caPem);

/// A TLS 1.2 server context with the certificate and the unencrypted private
/// key given in PEM; throws the factory's Error.
TLSContext serveCert(const string::Str& certPem, const string::Str& keyPem);

/// The first certificate of a PEM text.
ErrorOr<X509Ptr> getX509fromCert(const string::Str& pem) noexcept;
/// The first private key of a PEM text; no pass phrase is supplied.
ErrorOr<PKeyPtr> getPrivateKey(const string::Str& pem) noexcept;

/// The info callback of every context: on the TLS topic, "TLS handshake
/// starting" and "TLS handshake done" records with the version, the state (and
/// the cipher), each followed by the session's ciphers in order of preference.
void infoCallback(const ssl_st* ssl, int where, int ret);

} // namespace quarn::net::tls
