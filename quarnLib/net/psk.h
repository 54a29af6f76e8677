#pragma once
// quarn::net::psk: the OpenSSL callbacks of pre-shared-key TLS and their set-up
// on an SSL_CTX.
//
// The key and the identity are owned by the SSL_CTX (its data slot, see
// tls::CtxData): a context rebuilt while handshakes still run on copies of the
// old SSL_CTX leaves those handshakes their own key. The callbacks only read it,
// from any thread, and never throw into OpenSSL: a failure is a record under the
// TLS topic and the callback's failure value. The key text is never logged.
//
// Client: TLS 1.3 hands OpenSSL a session with the key for the identity
// "Client_identity" (PSKClientCallback); TLS 1.2 sends the identity "Nothing"
// (PSKClientCallbackLegacy). A client handshake must have used the key: a TLS
// 1.3 handshake that did not resume the PSK session fails, and certificates are
// verified against an empty store, so a server that falls back to a
// certificate is refused (the TLS 1.2 RSA-PSK suite, where the certificate comes
// with the key, aside). Server: TLS 1.2 only, every identity gets the one key.

#include "quarnLib/error/Error.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/memory/View.h"
#include "quarnLib/net/tls.h"
#include "quarnLib/string/Str.h"

#include <cstddef>
#include <cstdint>
#include <functional>

struct ssl_st;
struct ssl_session_st;
struct evp_md_st;

namespace quarn::net::psk {

/// The identity of TLS 1.3 client handshakes.
inline constexpr string::StrView tls13Identity = "Client_identity";
/// The identity of TLS 1.2 client handshakes (a zero byte follows it).
inline constexpr string::StrView tls12Identity = "Nothing";

/// The key and identity of one PSK context, kept in its SSL_CTX's data slot.
class Keys final : public tls::CtxData {
public:
    Keys(string::StrView key, bool server) : key_(key), identity_(tls13Identity), server_(server) {}

    /// Copies the key bytes to the start of `buffer` and returns their number.
    /// NotInitialized "TLS PSK is empty" for an empty key; InvalidParam "PSK
    /// size" ... when it does not fit.
    ErrorOr<std::uint64_t> copyPSKInto(memory::View<unsigned char> buffer) const noexcept;

    memory::View<const unsigned char> pskView() const noexcept { return {key_.data(), key_.size()}; }
    memory::View<const unsigned char> identityView() const noexcept { return {identity_.data(), identity_.size()}; }
    bool server() const noexcept { return server_; }

    /// A TLS 1.3 client handshake that did not use the key fails.
    Error checkHandshake(ssl_st* ssl, bool client) const noexcept override;

private:
    string::Str key_;
    string::Str identity_;
    bool server_;
};

/// The installation step for a context of the side `server` with `key`: puts a
/// Keys into the SSL_CTX's data slot, then installs the side's callbacks (the
/// client also its certificate check). Calling it throws the Error of a failure.
std::function<void(ssl_ctx_st*)> setupContext(string::StrView key, bool server);

/// The Keys of the SSL_CTX that `ssl` was made from, or null.
const Keys* findKeys(const ssl_st* ssl) noexcept;

/// TLS 1.3 client (OpenSSL's PSK use-session callback): a new session with the
/// key, TLS_AES_128_GCM_SHA256 and TLS 1.3, handed out with the identity
/// "Client_identity". 0 fails the handshake: an empty key, a digest `md` other
/// than the cipher's ("PSK not usable due to handshake digest mismatch md={}
/// digest={}"), or an OpenSSL failure.
int PSKClientCallback(ssl_st* ssl, const evp_md_st* md, const unsigned char** id, std::size_t* idlen,
                      ssl_session_st** sess);

/// TLS 1.2 client (OpenSSL's PSK client callback): writes "Nothing" and a zero
/// byte (cut to `maxIdentityLen`) and the key; returns the key length, 0 on
/// failure ("Client PSK could not be retrieved").
unsigned int PSKClientCallbackLegacy(ssl_st* ssl, const char* hint, char* identity, unsigned int maxIdentityLen,
                                     unsigned char* psk, unsigned int maxPskLen);

/// TLS 1.2 server (OpenSSL's PSK server callback): the key for any identity
/// (logged escaped); 0 under TLS 1.3 and on failure ("Server psk could not
/// retrieve").
unsigned int PSKServerCallback(ssl_st* ssl, const char* identity, unsigned char* psk, unsigned int maxPskLen);

} // namespace quarn::net::psk
