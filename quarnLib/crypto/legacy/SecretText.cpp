#include "quarnLib/crypto/legacy/SecretText.h"

#include <openssl/crypto.h>

namespace quarn::crypto::legacy {

void wipe(std::string& text) noexcept {
    // The whole capacity: bytes of a longer earlier content may still be there.
    text.resize(text.capacity());
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

SecretText& SecretText::operator=(const SecretText& other) {
    if (this != &other) {
        wipe();
        text_ = other.text_;
    }
    return *this;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    if (this != &other) {
        wipe();
        text_ = std::move(other.text_);
        other.wipe();
    }
    return *this;
}

void SecretText::wipe() noexcept {
    legacy::wipe(text_);
}

} // namespace quarn::crypto::legacy
