/*
 * Wraps OpenSSL's error numbers as std::error_code values, whose text is looked up only when asked
 * for.
 */
#include "quarnLib/net/openssl.h"

#include <openssl/err.h>

#include <array>
#include <string>

namespace quarn::net::internal {

namespace {

class OpenSSLCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "openssl"; }

    std::string message(int code) const override {
        std::array<char, 512> text{};
        // Going through unsigned int keeps a number with bit 31 set from being sign-extended to a
        // wider unsigned long.
        ERR_error_string_n(static_cast<unsigned long>(static_cast<unsigned int>(code)), text.data(), text.size());
        return text.data();
    }
};

} // namespace

const std::error_category& openSSLCategory() noexcept {
    static const OpenSSLCategory category;
    return category;
}

std::error_code lastOpenSSLError() noexcept {
    // ERR_get_error removes and returns the oldest entry, so the last non-zero value is the
    // newest.
    unsigned long last = 0;
    while (const unsigned long e = ERR_get_error()) last = e;
    return openSSLCode(last);
}

} // namespace quarn::net::internal
