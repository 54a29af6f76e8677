/*
 * Parses DES keys from hexadecimal text and runs single-block DES through OpenSSL for Encrypt and
 * Decrypt. Both methods first select a key, then pass whole 8-byte blocks to one shared routine,
 * which takes its cipher from a static object built on first use. If that object cannot be set up,
 * it keeps the reason, and later calls throw it. Key bytes and the padded copy of the plain text
 * are overwritten once they are no longer needed.
 */
#include "quarnLib/crypto/legacy/Des.h"

#include "quarnLib/crypto/legacy/SecretText.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/util/numCast.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <memory>

namespace quarn::crypto::legacy {

namespace {

using string::Str;
using string::StrView;

constexpr std::size_t blockSize = 8;

struct LibCtxFree {
    void operator()(OSSL_LIB_CTX* c) const noexcept { OSSL_LIB_CTX_free(c); }
};
struct ProviderUnload {
    void operator()(OSSL_PROVIDER* p) const noexcept { OSSL_PROVIDER_unload(p); }
};
struct CipherFree {
    void operator()(EVP_CIPHER* c) const noexcept { EVP_CIPHER_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};

/// The text of OpenSSL's oldest queued error, which is then cleared.
Str takeOpenSslError() {
    // OpenSSL queues errors per thread. Clearing the rest keeps a leftover entry from being given
    // as the reason for a later, unrelated failure.
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "no reason given";
    char buffer[256];
    ERR_error_string_n(e, buffer, sizeof buffer);
    return buffer;
}

/// DES-ECB of the legacy provider, fetched once in a library context of its own
/// (members end in reverse order: the cipher before its providers and context).
class Cipher {
public:
    Cipher() {
        ctx_.reset(OSSL_LIB_CTX_new());
        if (!ctx_) {
            failure_ = toMessage("OSSL_LIB_CTX_new() failed:", takeOpenSslError());
            return;
        }
        // Loading a provider explicitly turns off OpenSSL's automatic loading of the default one,
        // so both are named here.
        legacy_.reset(OSSL_PROVIDER_load(ctx_.get(), "legacy"));
        base_.reset(OSSL_PROVIDER_load(ctx_.get(), "default"));
        if (!legacy_ || !base_) {
            failure_ = toMessage("OpenSSL's legacy provider could not be loaded:", takeOpenSslError());
            return;
        }
        cipher_.reset(EVP_CIPHER_fetch(ctx_.get(), "DES-ECB", nullptr));
        if (!cipher_) failure_ = toMessage("DES-ECB is not available:", takeOpenSslError());
    }

    /// The cipher, or throws InvalidState with the reason it is missing.
    const EVP_CIPHER* get() const {
        if (!cipher_) throw makeError(error::Code::InvalidState, toMessage("DES cannot be used:", failure_));
        return cipher_.get();
    }

private:
    std::unique_ptr<OSSL_LIB_CTX, LibCtxFree> ctx_;
    std::unique_ptr<OSSL_PROVIDER, ProviderUnload> legacy_;
    std::unique_ptr<OSSL_PROVIDER, ProviderUnload> base_;
    std::unique_ptr<EVP_CIPHER, CipherFree> cipher_;
    Str failure_;
};

const Cipher& cipher() {
    // Built once, even when threads race for the first call. Set-up failures are stored rather
    // than thrown, since a throwing constructor would make each call try the loading again.
    static const Cipher c;
    return c;
}

/// Runs DES over whole blocks of `data` (a multiple of 8 bytes) into `out`.
void run(const DesKey& key, bool encrypt, const unsigned char* data, std::size_t size, Str& out) {
    const EVP_CIPHER* des = cipher().get();
    const std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw makeError(error::Code::InvalidState, toMessage("EVP_CIPHER_CTX_new() failed:", takeOpenSslError()));
    // ECB takes no IV. Padding is switched off because OpenSSL would otherwise add a block when
    // encrypting, and check and strip one when decrypting.
    if (EVP_CipherInit_ex2(ctx.get(), des, key.bytes().data(), nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        throw makeError(error::Code::InvalidState, toMessage("DES set-up failed:", takeOpenSslError()));
    out.assign(size, '\0');
    int written = 0;
    // An empty input skips the update: written stays 0, the final step adds nothing, and the
    // result is empty.
    if (size > 0 && EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written, data,
                                     numCast<int>(size)) != 1)
        throw makeError(error::Code::InvalidState, toMessage("DES failed:", takeOpenSslError()));
    int last = 0;
    // With padding off the final step has no bytes of its own to add, so the sum must equal size;
    // a shorter count would leave zero bytes from the assign in the result.
    if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + written, &last) != 1 ||
        numCast<std::size_t>(written + last) != size)
        throw makeError(error::Code::InvalidState, toMessage("DES failed:", takeOpenSslError()));
}

bool isTrimmed(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

DesKey::~DesKey() {
    // OPENSSL_cleanse is used because a plain memset just before the end of an object may be
    // optimised away. Each copy of a key wipes its own bytes.
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

ErrorOr<DesKey> DesKey::fromHex(StrView hex) noexcept {
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes bytes{};
    // The length is tested first, so the loop never reads past the end of hex. For example, "1F"
    // gives 1 * 16 + 15 = 31.
    bool ok = hex.size() == 2 * bytes.size();
    for (std::size_t i = 0; ok && i < bytes.size(); ++i) {
        const int high = digit(hex[2 * i]);
        const int low = digit(hex[2 * i + 1]);
        // A bad digit yields -1 and a meaningless byte, but ok then ends the loop and the whole
        // array is wiped below.
        ok = high >= 0 && low >= 0;
        bytes[i] = static_cast<unsigned char>(high * 16 + low);
    }
    if (!ok) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
        return makeError(error::Code::InvalidParam, "A DES key must be 16 hexadecimal digits");
    }
    DesKey key(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return key;
}

// The reference points into keys_, so it must not outlive this Des. Modes such as 0, 1 or 7 give
// key 1 and cannot fail.
const DesKey& Des::key(int keyMode) const {
    if (keyMode == 2 || keyMode == 3) {
        const std::optional<DesKey>& k = keyMode == 2 ? keys_.key2 : keys_.key3;
        if (!k) throw makeError(error::Code::InvalidParam, toMessage("DES key", keyMode, "is not set"));
        return *k;
    }
    return keys_.key1;
}

Str Des::Encrypt(StrView text, int keyMode) const {
    const std::size_t length = numCast<std::size_t>(numCast<std::int32_t>(text.size()));
    // Selected before the text is copied, so a key that is not set throws while there is no padded
    // copy to wipe.
    const DesKey& k = key(keyMode);
    Str padded(text);
    // The outer remainder turns a full block of padding into none: 13 bytes get (8 - 5) % 8 = 3
    // blanks, 16 bytes get (8 - 0) % 8 = 0.
    padded.append((blockSize - length % blockSize) % blockSize, ' ');
    Str out;
    try {
        run(k, true, reinterpret_cast<const unsigned char*>(padded.data()), padded.size(), out);
    } catch (...) {
        wipe(padded);
        throw;
    }
    wipe(padded);
    return out;
}

Str Des::Decrypt(StrView data, int keyMode, bool trim) const {
    const DesKey& k = key(keyMode);
    Str out;
    // Rounds down to whole blocks: 21 bytes give 21 / 8 * 8 = 16, and the last 5 are not read.
    run(k, false, reinterpret_cast<const unsigned char*>(data.data()), data.size() / blockSize * blockSize, out);
    // Padding cannot be told from blanks that ended the original text, so trimming removes both;
    // without it the padding stays in the result. An all-blank text moves end to 0 and gives an
    // empty result.
    if (trim) {
        std::size_t end = out.size();
        while (end > 0 && isTrimmed(out[end - 1])) --end;
        std::size_t begin = 0;
        while (begin < end && isTrimmed(out[begin])) ++begin;
        Str trimmed = out.substr(begin, end - begin);
        // substr made a copy, so the untrimmed plain text is overwritten here.
        wipe(out);
        return trimmed;
    }
    return out;
}

} // namespace quarn::crypto::legacy
