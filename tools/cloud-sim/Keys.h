#pragma once
// The simulator's side of the pre-shared key: the cloud key file that the
// gateway reads (the same format: a JSON object with "des_key_1", "psk_secret"
// and optionally "des_key_2", "des_key_3"), and the key derivation that the
// cloud applies: DES-ECB (OpenSSL's legacy provider) of token, "_" and secret,
// blank-padded, in standard base64 with '+' and '/' replaced by '-' and '_'.
//
// Written apart from the gateway's code on purpose: the simulator is the other
// side that the gateway's derivation must agree with.

#include <array>
#include <string>

namespace cloudsim {

struct Keys {
    std::array<unsigned char, 8> desKey1{};
    std::string secret;
};

/// Reads the key file; throws std::runtime_error with the reason (never the
/// content).
Keys readKeyFile(const std::string& path);

/// The pre-shared key text for `token` under `keys`, or with `secret` in place of
/// the file's secret when one is given.
std::string derivePsk(const Keys& keys, const std::string& token, const std::string* secret = nullptr);

/// Hexadecimal digits of `bytes` (lower case), as `openssl s_client -psk` takes them.
std::string toHex(const std::string& bytes);

} // namespace cloudsim
