#pragma once
// quarn::crypto::legacy::Des: DES in electronic-codebook mode with blank
// padding, the legacy scheme from which the pre-shared key of the cloud link is
// derived (conn/derivePSK.h). The cipher is OpenSSL's, from its legacy provider,
// loaded into a library context of our own so that the rest of the process does
// not see legacy algorithms.
//
// The keys are never part of the program: they come from the cloud key file
// (crypto/legacy/keyFile.h). Key 1 is required; keys 2 and 3 exist only when that
// file provides them. No key ever reaches a message, a log record or an error.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/string/Str.h"

#include <array>
#include <optional>

namespace quarn::crypto::legacy {

/// One 64-bit DES key (parity bits are not checked), wiped when it ends.
class DesKey {
public:
    using Bytes = std::array<unsigned char, 8>;

    explicit DesKey(const Bytes& bytes) noexcept : bytes_(bytes) {}
    DesKey(const DesKey&) = default;
    DesKey& operator=(const DesKey&) = default;
    ~DesKey();

    /// The key written as 16 hexadecimal digits (either case). Anything else is
    /// refused with InvalidParam "A DES key must be 16 hexadecimal digits"; the
    /// message never holds the text.
    static ErrorOr<DesKey> fromHex(string::StrView hex) noexcept;

    const Bytes& bytes() const noexcept { return bytes_; }

private:
    Bytes bytes_;
};

/// The keys, selected by a key mode: 2 selects key 2, 3 selects key 3, every
/// other mode key 1.
struct DesKeys {
    DesKey key1;
    std::optional<DesKey> key2;
    std::optional<DesKey> key3;
};

class Des {
public:
    explicit Des(DesKeys keys) noexcept : keys_(std::move(keys)) {}

    /// `text` padded with blanks (0x20) to a multiple of 8 bytes (a length that
    /// is one already, 0 included, gets none), then each 8-byte block encrypted
    /// on its own under the key of `keyMode`; the raw bytes, as long as the
    /// padded text. A text longer than the largest signed 32-bit length ends the
    /// program ("Numeric cast failure"). Throws Error: InvalidParam "DES key 2 is
    /// not set" (or 3) when the key file provided no such key; InvalidState when
    /// OpenSSL's DES cannot be used (its legacy provider missing), with
    /// OpenSSL's reason.
    string::Str Encrypt(string::StrView text, int keyMode) const;

    /// Every whole 8-byte block of `data` decrypted on its own under the key of
    /// `keyMode`; a trailing partial block is ignored. With `trim`, blanks, tabs,
    /// line feeds and carriage returns are stripped from both ends. Throws as
    /// Encrypt.
    string::Str Decrypt(string::StrView data, int keyMode, bool trim) const;

private:
    const DesKey& key(int keyMode) const;

    DesKeys keys_;
};

} // namespace quarn::crypto::legacy
