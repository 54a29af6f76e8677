#pragma once
// The simulator's TLS contexts and the blocking TLS helpers of one connection:
// a server context with the leaf of the test CA (TLS 1.2 and 1.3) and a server
// context for the pre-shared-key session, which finds the key of a connection in
// that connection's SSL object (setPskKey). The TLS 1.3 find-session callback
// takes the identity "Client_identity" only, the TLS 1.2 callback "Nothing" only.

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace cloudsim {

struct SslCtxFree {
    void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const noexcept { SSL_free(s); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

/// The certificate server context; throws std::runtime_error.
SslCtxPtr makeCertContext(const std::string& certFile, const std::string& keyFile);
/// The pre-shared-key server context; throws std::runtime_error.
SslCtxPtr makePskContext();

/// Makes `key` the pre-shared key of `ssl` (before its handshake). The text must
/// outlive the handshake.
void setPskKey(SSL* ssl, const std::string* key);

/// The OpenSSL errors queued on this thread, as one line, and clears them.
std::string takeSslErrors();

/// Writes all of `data`; false on failure.
bool sslWriteAll(SSL* ssl, const void* data, std::size_t size);
inline bool sslWriteAll(SSL* ssl, const std::string& s) { return sslWriteAll(ssl, s.data(), s.size()); }

/// Reads at most `size` bytes: the count, 0 at the peer's close_notify or the
/// connection's end, -1 on failure.
long sslRead(SSL* ssl, void* data, std::size_t size);

/// Sends our close_notify and waits (within the socket's timeout) for the
/// peer's, discarding data that comes first. False when the peer's never came.
bool closeNotifyExchange(SSL* ssl);

} // namespace cloudsim
