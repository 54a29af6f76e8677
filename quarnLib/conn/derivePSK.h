#pragma once
// The pre-shared key of the cloud link's TLS-PSK session, derived from the
// device token and the secret with the legacy scheme that the cloud service
// applies on its side too.

#include "quarnLib/string/Str.h"

namespace quarn::crypto::legacy {
class Des;
}

namespace quarn::conn {

/// The key text for `token` and `secret`: token, "_" and secret joined,
/// encrypted with `des` under key mode 1 (DES-ECB, blank padding), written in
/// standard base64 with its "=" padding, then every "+" replaced by "-" and every
/// "/" by "_". An input of n bytes gives 4 * ceil(8 * ceil(n / 8) / 3)
/// characters. The result is as secret as its inputs: it must not be shown.
/// Throws what Des::Encrypt throws (no DES available); an input longer than the
/// largest signed 32-bit length ends the program.
string::Str derivePSK(string::StrView token, string::StrView secret, const crypto::legacy::Des& des);

} // namespace quarn::conn
