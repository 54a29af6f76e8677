#pragma once
// quarn::net::PSKContext: the TLS context of pre-shared-key sessions.
//
//   PSKContext psk(key, false, "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256",
//                  "DHE-PSK-AES128-GCM-SHA256:RSA-PSK-AES128-GCM-SHA256:PSK-AES128-GCM-SHA256");
//   TLSContext copy = psk.tlsContext();             // one per handshake
//   if (auto e = stream.clientHandshakeTLS(copy); e) return e;
//
// Both ends authenticate by the key: its bytes are exactly the bytes of the key
// text. A client speaks TLS 1.2 and 1.3, a server TLS 1.2 only (see net/psk.h
// for the callbacks and identities). The key and identity belong to the
// SSL_CTX, so a context may be destroyed or rebuilt while handshakes still run
// on copies of its TLSContext. Immutable once built; safe to read from any
// thread.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/memory/View.h"
#include "quarnLib/net/TLSContext.h"
#include "quarnLib/string/Str.h"

#include <cstdint>

namespace quarn::net {

namespace psk {
class Keys;
}

class PSKContext {
public:
    /// Builds the context for `key` on the side `server`, with the TLS 1.3
    /// ciphersuites and the TLS 1.2 cipher list (an empty text keeps OpenSSL's
    /// default). Throws the Error of any failure ("SSL_CTX_set_ciphersuites()
    /// failed" and the list, "SSL_CTX_set_cipher_list() failed" and the list,
    /// the factory's errors); no partly built context remains.
    PSKContext(string::StrView key, bool server, const string::Str& tls13Ciphersuites,
               const string::Str& tls12CipherList);

    PSKContext(PSKContext&&) noexcept = default;
    PSKContext& operator=(PSKContext&&) noexcept = default;
    PSKContext(const PSKContext&) = delete;
    PSKContext& operator=(const PSKContext&) = delete;

    /// Copies the key to the start of `buffer` (see psk::Keys::copyPSKInto).
    ErrorOr<std::uint64_t> copyPSKInto(memory::View<unsigned char> buffer) const noexcept;
    /// The key's bytes.
    memory::View<const unsigned char> pskView() const noexcept;
    /// The identity's bytes ("Client_identity").
    memory::View<const unsigned char> identityView() const noexcept;
    /// The context's TLS context; copies of it are what handshakes use.
    const TLSContext& tlsContext() const noexcept { return tls_; }

private:
    TLSContext tls_;
    const psk::Keys* keys_ = nullptr; // owned by the SSL_CTX of tls_
};

} // namespace quarn::net
