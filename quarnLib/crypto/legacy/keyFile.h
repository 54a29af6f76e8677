#pragma once
// The cloud key file: the DES keys and the pre-shared-key secret of the cloud
// link, provisioned per installation into the data folder and never compiled
// into the program.
//
// The file is "cloud-keys.json" in the data folder, one JSON object:
//
//     {
//       "des_key_1": "<16 hexadecimal digits>",   required: derives the pre-shared key
//       "psk_secret": "<text>",                   required: joined to the token
//       "des_key_2": "<16 hexadecimal digits>",   optional
//       "des_key_3": "<16 hexadecimal digits>"    optional
//     }
//
// It must be a regular file (a symbolic link is refused, never followed), belong
// to root or to the user the service runs as (the effective uid), and give no
// access to group or others (mode 0600 or 0400). Anything else is refused with an
// error that names the file and the reason; the service does not start then. No
// key or secret, nor any other byte of the file's content, ever reaches an error
// text or a log record, and the bytes read are wiped once taken.

#include "quarnLib/crypto/legacy/Des.h"
#include "quarnLib/crypto/legacy/SecretText.h"
#include "quarnLib/error/ErrorOr.h"

#include <filesystem>

namespace quarn::crypto::legacy {

/// The file's name in the data folder.
inline constexpr const char* cloudKeyFileName = "cloud-keys.json";

/// What the key file holds.
struct CloudKeys {
    Des des;
    SecretText pskSecret;
};

/// Reads and checks the key file at `file`. Errors: the system's code with
/// "Cannot open the cloud key file" and the path (ENOENT when it is missing);
/// InvalidAccess for a link, a special file, a wrong owner or a mode that lets
/// others in; InvalidState for a file over 64 KiB, one that is not a JSON object,
/// a required member missing, a member of the wrong type, an unknown member or a
/// key that is not 16 hexadecimal digits. Never throws.
ErrorOr<CloudKeys> readCloudKeyFile(const std::filesystem::path& file) noexcept;

/// readCloudKeyFile of cloudKeyFileName in `dataFolder`.
ErrorOr<CloudKeys> loadCloudKeys(const std::filesystem::path& dataFolder) noexcept;

} // namespace quarn::crypto::legacy
