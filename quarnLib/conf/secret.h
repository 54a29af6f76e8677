#pragma once
// Secret configuration values at rest.
//
// A secret is stored as a marked text "<marker><base64 of nonce | ciphertext | tag>"
// (AES-256-GCM). The key is derived with HKDF-SHA256 from a random 256-bit key kept
// in the key file "config.key" (mode 0600) beside config.json, created when first
// needed, and from /etc/machine-id: a copy of config.json and its key file on
// another machine cannot be read. A text only counts as protected when it decrypts.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/string/Str.h"

#include <filesystem>
#include <optional>

namespace quarn::conf::secret {

/// The folder that holds (or will hold) the key file: the folder of config.json.
/// Process-wide; an empty path clears it. Without a key folder nothing can be
/// protected or unprotected.
void setKeyFolder(const std::filesystem::path& folder);
std::optional<std::filesystem::path> keyFolder();

/// Test hook: the file the machine id is read from (default /etc/machine-id);
/// an empty path restores the default.
void setMachineIdFile(const std::filesystem::path& file);

/// Whether `stored` carries the marker of a protected value (it may still fail to decrypt).
bool looksProtected(string::StrView stored) noexcept;
/// The protected form of a clear value; creates the key file when there is none.
ErrorOr<string::Str> protect(string::StrView clear) noexcept;
/// The clear value of a protected form; an error (never the stored text) when it
/// cannot be decrypted here. The error's message never holds the value.
ErrorOr<string::Str> unprotect(string::StrView stored) noexcept;

} // namespace quarn::conf::secret
