/*
 * Builds a TLS context for one pre-shared key and gives read access to that key and its identity.
 * The constructor sets the cipher choices, installs the key setup and then looks up the key object
 * attached to the finished context; the accessors forward to that object.
 */
#include "quarnLib/net/PSKContext.h"

#include "quarnLib/net/openssl.h"
#include "quarnLib/net/psk.h"
#include "quarnLib/net/tls.h"
#include "quarnLib/string/toMessage.h"

#include <openssl/ssl.h>

namespace quarn::net {

PSKContext::PSKContext(string::StrView key, bool server, const string::Str& tls13Ciphersuites,
                       const string::Str& tls12CipherList) {
    const auto install = psk::setupContext(key, server);
    auto context = tls::createSSLContext(
        [&](ssl_ctx_st* ctx) {
            // OpenSSL returns 1 on success, so anything else is raised with the rejected list in
            // the message.
            if (!tls13Ciphersuites.empty() && SSL_CTX_set_ciphersuites(ctx, tls13Ciphersuites.c_str()) != 1)
                throw Error(internal::lastOpenSSLError(),
                            toMessage("SSL_CTX_set_ciphersuites() failed", tls13Ciphersuites));
            if (!tls12CipherList.empty() && SSL_CTX_set_cipher_list(ctx, tls12CipherList.c_str()) != 1)
                throw Error(internal::lastOpenSSLError(), toMessage("SSL_CTX_set_cipher_list() failed", tls12CipherList));
            install(ctx);
            return Error();
        },
        server);
    if (!context.hasValue()) throw std::move(context).error();
    tls_ = std::move(*context);
    // Borrowed from the context, so tls_ must be in place first and must keep that context alive
    // while keys_ is used.
    keys_ = dynamic_cast<const psk::Keys*>(tls::ctxData(tls_.get()));
}

ErrorOr<std::uint64_t> PSKContext::copyPSKInto(memory::View<unsigned char> buffer) const noexcept {
    return keys_->copyPSKInto(buffer);
}

memory::View<const unsigned char> PSKContext::pskView() const noexcept { return keys_->pskView(); }

memory::View<const unsigned char> PSKContext::identityView() const noexcept { return keys_->identityView(); }

} // namespace quarn::net
