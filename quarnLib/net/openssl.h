#pragma once
// The "openssl" error category and the most recent error of the calling thread's
// OpenSSL error queue.
//
//   if (SSL_CTX_set_cipher_list(ctx, list) != 1)
//       return Error(internal::lastOpenSSLError(), "SSL_CTX_set_cipher_list() failed");
//
// An Error whose code is in this category carries an OpenSSL error number as
// OpenSSL 3 packs it (library and reason); its message is OpenSSL's own text for
// that number.

#include <system_error>

namespace quarn::net::internal {

/// The category named "openssl". One process-wide instance, made on first use.
const std::error_category& openSSLCategory() noexcept;

/// An OpenSSL error number in the "openssl" category.
inline std::error_code openSSLCode(unsigned long err) noexcept {
    return {static_cast<int>(err), openSSLCategory()};
}

/// Reads the calling thread's OpenSSL error queue to its end and returns the
/// newest error in it (value 0 when the queue was empty). The queue is empty
/// afterwards.
std::error_code lastOpenSSLError() noexcept;

} // namespace quarn::net::internal
