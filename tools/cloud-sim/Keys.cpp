/*
 * Reads the key file and derives pre-shared keys from it. derivePsk joins token and secret, pads
 * the text to whole DES blocks, encrypts it through one shared DesEcb object and rewrites the
 * result as URL-friendly base64. The padding has to happen before the encryption, because the
 * cipher's own padding is switched off. The cipher is set up at the first derivation, so reading a
 * key file alone does not need the legacy provider.
 */
#include "Keys.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace cloudsim {

namespace {

/// DES-ECB from the legacy provider, in a library context of its own.
class DesEcb {
public:
    // The separate context keeps the legacy provider away from other OpenSSL users in the process.
    // Loading a provider explicitly stops OpenSSL from loading the default one by itself, so both
    // are named. Each step is skipped once an earlier one has failed, which leaves a single check
    // at the end.
    DesEcb() {
        ctx_ = OSSL_LIB_CTX_new();
        legacy_ = ctx_ ? OSSL_PROVIDER_load(ctx_, "legacy") : nullptr;
        base_ = ctx_ ? OSSL_PROVIDER_load(ctx_, "default") : nullptr;
        cipher_ = legacy_ && base_ ? EVP_CIPHER_fetch(ctx_, "DES-ECB", nullptr) : nullptr;
        if (!cipher_) throw std::runtime_error("DES-ECB of OpenSSL's legacy provider is not available");
    }
    // Released in reverse order of dependence: the cipher comes from a provider, and the providers
    // live in the context.
    ~DesEcb() {
        EVP_CIPHER_free(cipher_);
        if (legacy_) OSSL_PROVIDER_unload(legacy_);
        if (base_) OSSL_PROVIDER_unload(base_);
        OSSL_LIB_CTX_free(ctx_);
    }
    DesEcb(const DesEcb&) = delete;
    DesEcb& operator=(const DesEcb&) = delete;

    // The length of `padded` must be a multiple of 8: with padding off, the final call fails on a
    // partial block and this throws. ECB takes no initialisation vector, hence the null argument.
    // Every call makes its own EVP_CIPHER_CTX, so calls share only the fetched cipher.
    std::string encrypt(const std::array<unsigned char, 8>& key, const std::string& padded) const {
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
        std::string out(padded.size() + 8, '\0');
        int n = 0, last = 0;
        if (!c || EVP_EncryptInit_ex2(c.get(), cipher_, key.data(), nullptr, nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(c.get(), 0) != 1 ||
            EVP_EncryptUpdate(c.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                              reinterpret_cast<const unsigned char*>(padded.data()), static_cast<int>(padded.size())) != 1 ||
            EVP_EncryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &last) != 1)
            throw std::runtime_error("DES-ECB failed");
        out.resize(static_cast<std::size_t>(n + last));
        return out;
    }

private:
    OSSL_LIB_CTX* ctx_ = nullptr;
    OSSL_PROVIDER* legacy_ = nullptr;
    OSSL_PROVIDER* base_ = nullptr;
    EVP_CIPHER* cipher_ = nullptr;
};

// Built at the first call and kept until the program exits. If construction throws, the caller
// gets the exception and the next call tries again.
const DesEcb& des() {
    static const DesEcb d;
    return d;
}

std::array<unsigned char, 8> keyFromHex(const std::string& hex) {
    std::array<unsigned char, 8> key{};
    // Checked in full before conversion, since std::stoi would also take signs, leading blanks and
    // a valid start followed by other letters. The message leaves out the value, which is secret.
    if (hex.size() != 16 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw std::runtime_error("des_key_1 is not 16 hexadecimal digits");
    for (std::size_t i = 0; i < 8; ++i) key[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return key;
}

} // namespace

Keys readKeyFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the key file " + path);
    std::stringstream content;
    content << in.rdbuf();
    // Parsing without exceptions yields a value that is not an object when the text is malformed,
    // so that case meets the same check. A parser exception could quote part of the file in its
    // message.
    const nlohmann::json doc = nlohmann::json::parse(content.str(), nullptr, false);
    if (!doc.is_object() || !doc.contains("des_key_1") || !doc["des_key_1"].is_string() ||
        !doc.contains("psk_secret") || !doc["psk_secret"].is_string())
        throw std::runtime_error("the key file " + path + " needs the texts des_key_1 and psk_secret");
    Keys keys;
    keys.desKey1 = keyFromHex(doc["des_key_1"].get<std::string>());
    keys.secret = doc["psk_secret"].get<std::string>();
    return keys;
}

std::string derivePsk(const Keys& keys, const std::string& token, const std::string* secret) {
    // A null pointer selects the file's secret; a pointer to an empty string really uses an empty
    // one.
    std::string joined = token + "_" + (secret ? *secret : keys.secret);
    // The outer remainder avoids a whole block of blanks when the length already fits: 13
    // characters get 3 blanks, 16 get none.
    joined.append((8 - joined.size() % 8) % 8, ' ');
    const std::string encrypted = des().encrypt(keys.desKey1, joined);
    // The extra byte takes the NUL that EVP_EncodeBlock writes. For 16 encrypted bytes this is 4 *
    // 6 + 1 = 25, and the returned length, 24, cuts the NUL off again.
    std::string text(4 * ((encrypted.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                  reinterpret_cast<const unsigned char*>(encrypted.data()),
                                  static_cast<int>(encrypted.size()));
    text.resize(static_cast<std::size_t>(n));
    for (char& c : text) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return text;
}

std::string toHex(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a byte such as 0xa7 held in a signed char would be negative and
    // index outside the table.
    for (const unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

} // namespace cloudsim
