/*
 * Joins token and secret, encrypts them and rewrites the base64 text with the URL-safe characters.
 */
#include "quarnLib/conn/derivePSK.h"

#include "quarnLib/crypto/legacy/Des.h"
#include "quarnLib/crypto/legacy/SecretText.h"
#include "quarnLib/string/base64.h"

#include <algorithm>

namespace quarn::conn {

string::Str derivePSK(string::StrView token, string::StrView secret, const crypto::legacy::Des& des) {
    string::Str text;
    // Reserving the full length keeps the appends from reallocating and leaving pieces behind in
    // freed memory.
    text.reserve(token.size() + 1 + secret.size());
    text.append(token).append(1, '_').append(secret);
    const crypto::legacy::SecretText joined(std::move(text));
    const crypto::legacy::SecretText encrypted(des.Encrypt(joined.reveal(), 1));
    // A 20-byte token and an 11-byte secret give 32 bytes, hence 44 characters.
    string::Str key = string::base64Encode<string::Base64Padded>(encrypted.reveal());
    std::replace(key.begin(), key.end(), '+', '-');
    std::replace(key.begin(), key.end(), '/', '_');
    return key;
}

} // namespace quarn::conn
