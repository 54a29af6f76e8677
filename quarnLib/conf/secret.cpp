/*
 * Turns secret values into text that can be stored, and back. Both directions get a cipher key
 * from cipherKey, which mixes the random key in the key file with the machine id, and then run
 * AES-256-GCM. The stored text is the marker followed by the base64 of nonce, ciphertext and tag.
 * A key folder must be set before either direction works; protect creates a missing key file in
 * it, while unprotect never does. The folder and the machine id path are shared behind one mutex;
 * the rest is local to each call.
 */
#include "quarnLib/conf/secret.h"

#include "quarnLib/error/guard.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/io/Fd.h"
#include "quarnLib/string/utils.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <source_location>
#include <vector>

namespace quarn::conf::secret {

namespace {

using string::Str;
using string::StrView;

// Also goes into the encryption as authenticated data, so changing it makes values stored earlier
// unreadable.
constexpr StrView marker = "$ferrow-secret$v1$";
constexpr const char* keyFileName = "config.key";
constexpr const char* defaultMachineIdFile = "/etc/machine-id";
// Fixed HKDF salt: separates this use of the key file's key from any other.
constexpr StrView hkdfSalt = "ferrow config secret v1";

// These sizes fix the stored layout: a 256-bit AES key, then 12 bytes of nonce in front of the
// ciphertext and 16 bytes of tag behind it.
constexpr std::size_t keySize = 32;
constexpr std::size_t nonceSize = 12;
constexpr std::size_t tagSize = 16;
// A machine id is 32 hex digits; anything far larger is not one.
constexpr off_t machineIdMaxSize = 4096;

// The mutex guards both paths. Readers copy a path out under it and do their file work without it.
struct State {
    std::mutex m;
    std::optional<std::filesystem::path> keyFolder;
    std::filesystem::path machineIdFile = defaultMachineIdFile;
};

State& state() {
    static State s;
    return s;
}

std::filesystem::path machineIdFile() {
    const std::lock_guard g(state().m);
    return state().machineIdFile;
}

/// Key bytes that are wiped when they go out of scope.
struct KeyBytes {
    std::array<unsigned char, keySize> bytes{};
    KeyBytes() = default;
    // Not copyable, so that no further copy of the key arises unnoticed.
    KeyBytes(const KeyBytes&) = delete;
    KeyBytes& operator=(const KeyBytes&) = delete;
    // OPENSSL_cleanse is used because a plain memset on an object about to die may be optimized
    // away.
    ~KeyBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

/// A byte buffer that is wiped before it is released.
struct WipedBuffer {
    std::vector<unsigned char> bytes;
    explicit WipedBuffer(std::size_t size) : bytes(size) {}
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
    // Wipes just the current size, so the vector must not grow once it holds secret bytes: a
    // reallocation would release the old block unwiped.
    ~WipedBuffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

using io::Fd;

/// Removes a file when it goes out of scope, unless released.
class UnlinkGuard {
public:
    explicit UnlinkGuard(std::filesystem::path p) : path_(std::move(p)) {}
    UnlinkGuard(const UnlinkGuard&) = delete;
    UnlinkGuard& operator=(const UnlinkGuard&) = delete;
    ~UnlinkGuard() { ::unlink(path_.c_str()); }

private:
    std::filesystem::path path_;
};

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
struct KdfFree {
    void operator()(EVP_KDF* k) const noexcept { EVP_KDF_free(k); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* c) const noexcept { EVP_KDF_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Kdf = std::unique_ptr<EVP_KDF, KdfFree>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;

// Takes the error number as an argument, since later calls may change errno. The defaulted
// location makes the error point at the caller.
Error systemError(int err, StrView step, const std::filesystem::path& path,
                  std::source_location location = std::source_location::current()) {
    return Error(error::systemCode(err),
                 Str(fmt::format("{} '{}' failed: {}", step, path.string(), std::strerror(err))), std::nullopt,
                 location);
}

Error cryptoError(StrView step, std::source_location location = std::source_location::current()) {
    return makeError(error::Code::InvalidState, Str(fmt::format("Secret protection: {} failed", step)),
                     std::nullopt, location);
}

/// Reads at most `maxSize` bytes of the file at `fd` into `out`.
Error readFd(int fd, const std::filesystem::path& path, std::size_t maxSize, std::vector<unsigned char>& out) {
    // One byte of room beyond the limit makes an oversized file visible: with a limit of 32, a
    // file of 40 bytes yields 33, which the caller refuses.
    out.assign(maxSize + 1, 0);
    std::size_t got = 0;
    // read may deliver less than asked for, so the loop runs until end of file (0) or a full
    // buffer; a call interrupted by a signal is repeated.
    while (got < out.size()) {
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return systemError(errno, "Reading", path);
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return Error();
}

ErrorOr<Str> readMachineId() {
    const std::filesystem::path path = machineIdFile();
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return systemError(errno, "Opening the machine id file", path);
    std::vector<unsigned char> bytes;
    if (Error e = readFd(fd.get(), path, machineIdMaxSize, bytes))
        return e;
    // Trimming keeps the file's trailing line end out of the key derivation. The view points into
    // `bytes`, hence the copy on return.
    const StrView text = string::trim(StrView(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (text.empty() || bytes.size() > static_cast<std::size_t>(machineIdMaxSize))
        return makeError(error::Code::InvalidState,
                         Str(fmt::format("The machine id file '{}' does not hold a machine id", path.string())));
    return Str(text);
}

/// Reads the key file. A missing file gives an error with code ENOENT.
Error readKeyFile(const std::filesystem::path& path, KeyBytes& key) {
    // O_NOFOLLOW makes the open fail when the key file's name is a symbolic link.
    const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return systemError(errno, "Opening the key file", path);
    // Asks the open descriptor and not the path, so the file examined is the one read below.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return systemError(errno, "Reading the state of the key file", path);
    if (!S_ISREG(st.st_mode))
        return makeError(error::Code::InvalidState,
                         Str(fmt::format("The key file '{}' is not a regular file", path.string())));
    WipedBuffer buf(0);
    if (Error e = readFd(fd.get(), path, keySize, buf.bytes))
        return e;
    if (buf.bytes.size() != keySize)
        return makeError(error::Code::InvalidState,
                         Str(fmt::format("The key file '{}' is damaged: it must hold exactly {} bytes",
                                         path.string(), keySize)));
    std::memcpy(key.bytes.data(), buf.bytes.data(), keySize);
    return Error();
}

// write may accept only part: if it takes 20 of 32 bytes, the next round starts at byte 20 with 12
// left.
Error writeAll(int fd, const unsigned char* data, std::size_t size, const std::filesystem::path& path) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return systemError(errno, "Writing", path);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return Error();
}

/// Creates the key file with a fresh random key. The key is written completely
/// under a temporary name and then linked to the final name, which never
/// replaces an existing file: when another process or thread won the race, its
/// key is read instead, so all creators end up with the same key.
Error createKeyFile(const std::filesystem::path& folder, const std::filesystem::path& path, KeyBytes& key) {
    KeyBytes fresh;
    if (RAND_bytes(fresh.bytes.data(), static_cast<int>(fresh.bytes.size())) != 1)
        return cryptoError("generating a key");

    // Eight random bytes become 16 hex digits, so creators running at once use different temporary
    // names. The file sits in the target folder because a hard link cannot cross file systems.
    std::array<unsigned char, 8> tag{};
    if (RAND_bytes(tag.data(), static_cast<int>(tag.size())) != 1)
        return cryptoError("generating a file name");
    Str suffix;
    for (const unsigned char b : tag)
        suffix += fmt::format("{:02x}", b);
    const std::filesystem::path tmp = folder / fmt::format(".{}.{}.tmp", keyFileName, suffix);

    {
        // O_EXCL makes the open fail if the name exists, so no other file is ever written to.
        const Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid())
            return systemError(errno, "Creating the key file", tmp);
        // Set up only after the open succeeded, so a failed creation removes nobody else's file.
        // After a successful link the key lives on under its final name, and only the temporary
        // one goes.
        const UnlinkGuard removeTmp(tmp);
        // The process's umask must not decide the mode of the key file.
        if (::fchmod(fd.get(), 0600) != 0)
            return systemError(errno, "Setting the mode of the key file", tmp);
        if (Error e = writeAll(fd.get(), fresh.bytes.data(), fresh.bytes.size(), tmp))
            return e;
        // The contents must reach the disk before the final name exists; otherwise a crash could
        // leave an empty or partial key file under that name.
        if (::fsync(fd.get()) != 0)
            return systemError(errno, "Flushing the key file", tmp);
        if (::link(tmp.c_str(), path.c_str()) != 0) {
            const int err = errno;
            if (err != EEXIST)
                return systemError(err, "Linking the key file", path);
            // Someone else created it first: theirs counts.
            return readKeyFile(path, key);
        }
    }
    // Flushes the folder so that the new name survives a crash. This is best effort: the key file
    // is already in place, so a failure is ignored.
    const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid())
        ::fsync(dir.get());
    key.bytes = fresh.bytes;
    return Error();
}

ErrorOr<std::filesystem::path> requireKeyFolder() {
    if (auto folder = keyFolder())
        return *folder;
    return makeError(error::Code::NotInitialized, Str("No key folder is set for secret values"));
}

/// The cipher key: HKDF-SHA256 of the key file's key, bound to the machine id.
/// `create` makes the key file when there is none.
Error cipherKey(bool create, KeyBytes& out) {
    auto folder = requireKeyFolder();
    if (!folder.hasValue())
        return folder.error();
    const std::filesystem::path path = folder.value() / keyFileName;

    KeyBytes fileKey;
    Error e = readKeyFile(path, fileKey);
    // Only a missing file leads to a new key. A damaged or unreadable one is reported and left as
    // it is, because a replacement key could not open the values protected before.
    if (e && create && e.code() == std::errc::no_such_file_or_directory)
        e = createKeyFile(folder.value(), path, fileKey);
    if (e)
        return e;

    // Read after the key file step, so a newly created key file stays even when the machine id
    // cannot be read.
    auto machineId = readMachineId();
    if (!machineId.hasValue())
        return machineId.error();
    Str& info = machineId.value();

    const Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    // A failed fetch passes on as a null context, so the one check below covers both steps.
    const KdfCtx ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    if (!ctx)
        return cryptoError("preparing the key derivation");
    char digest[] = "SHA256";
    // The parameters hold pointers, not copies: the digest name, the file key and the machine id
    // must stay alive and unmoved until the derivation is done.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, fileKey.bytes.data(), fileKey.bytes.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(hkdfSalt.data()),
                                          hkdfSalt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_KDF_derive(ctx.get(), out.bytes.data(), out.bytes.size(), params) != 1)
        return cryptoError("deriving the key");
    return Error();
}

Str encodeBase64(const std::vector<unsigned char>& bytes) {
    // EVP_EncodeBlock writes a terminating zero as well, hence the extra byte: 28 input bytes need
    // 41 bytes of room and give 40 characters.
    Str out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// "=" is left out, so decodeBase64 refuses padding anywhere but at the end.
bool isBase64Symbol(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

/// Decodes canonical, padded standard base64; anything else gives nullopt.
std::optional<std::vector<unsigned char>> decodeBase64(StrView text) {
    if (text.empty() || text.size() % 4 != 0 || text.size() > static_cast<std::size_t>(INT32_MAX / 2))
        return std::nullopt;
    std::size_t pad = 0;
    while (pad < 2 && text[text.size() - 1 - pad] == '=')
        ++pad;
    // Checked here because EVP_DecodeBlock itself tolerates blanks around the text.
    for (std::size_t i = 0; i < text.size() - pad; ++i)
        if (!isBase64Symbol(text[i]))
            return std::nullopt;
    // EVP_DecodeBlock counts padding as zero bytes: "QQ==" gives 3 bytes, cut to the single byte
    // "A" below. "QR==" decodes to the same "A" but encodes back to "QQ==", so it is refused.
    std::vector<unsigned char> out(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0 || static_cast<std::size_t>(n) != out.size())
        return std::nullopt;
    out.resize(out.size() - pad);
    // Unused bits of the last symbol must be zero: one stored value has one text.
    if (encodeBase64(out) != text)
        return std::nullopt;
    return out;
}

// For faults of the stored value itself, reported as InvalidParam; cryptoError reports failing
// library steps as InvalidState.
Error notProtected(StrView why, std::source_location location = std::source_location::current()) {
    return makeError(error::Code::InvalidParam, Str(fmt::format("The secret value cannot be unprotected: {}", why)),
                     std::nullopt, location);
}

} // namespace

// An empty path unsets the folder, after which protect and unprotect fail with NotInitialized.
void setKeyFolder(const std::filesystem::path& folder) {
    const std::lock_guard g(state().m);
    if (folder.empty())
        state().keyFolder.reset();
    else
        state().keyFolder = folder;
}

std::optional<std::filesystem::path> keyFolder() {
    const std::lock_guard g(state().m);
    return state().keyFolder;
}

// An empty path restores the default file. A file with a different id leads to a different cipher
// key, so values protected under the former id no longer open.
void setMachineIdFile(const std::filesystem::path& file) {
    const std::lock_guard g(state().m);
    state().machineIdFile = file.empty() ? std::filesystem::path(defaultMachineIdFile) : file;
}

// Tests the prefix alone; a damaged text behind the marker still counts as protected here and
// fails in unprotect.
bool looksProtected(StrView stored) noexcept {
    return string::startsWith(stored, marker);
}

ErrorOr<Str> protect(StrView clear) noexcept {
    return guarded([&]() -> ErrorOr<Str> {
        if (clear.size() > static_cast<std::size_t>(INT32_MAX / 2))
            return makeError(error::Code::InvalidParam, Str("The secret value is too long to protect"));
        KeyBytes key;
        if (Error e = cipherKey(true, key))
            return e;

        // One buffer holds all three parts, and the pointers below stay valid because it is never
        // resized. A value of 5 bytes takes 12 + 5 + 16 = 33 bytes.
        std::vector<unsigned char> blob(nonceSize + clear.size() + tagSize);
        unsigned char* nonce = blob.data();
        unsigned char* cipher = nonce + nonceSize;
        unsigned char* tag = cipher + clear.size();
        // Each call needs a new nonce, since GCM loses its protection when one repeats under the
        // same key. Protecting the same value twice therefore gives different texts.
        if (RAND_bytes(nonce, static_cast<int>(nonceSize)) != 1)
            return cryptoError("generating a nonce");

        const CipherCtx ctx(EVP_CIPHER_CTX_new());
        int len = 0;
        // The order is fixed: the marker goes in first with a null output, which marks it as
        // authenticated data, then the value; the tag can be fetched only after the final step.
        if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(marker.data()),
                              static_cast<int>(marker.size())) != 1 ||
            EVP_EncryptUpdate(ctx.get(), cipher, &len, reinterpret_cast<const unsigned char*>(clear.data()),
                              static_cast<int>(clear.size())) != 1 ||
            EVP_EncryptFinal_ex(ctx.get(), cipher + len, &len) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagSize), tag) != 1)
            return cryptoError("encryption");

        return Str(Str(marker) + encodeBase64(blob));
    });
}

ErrorOr<Str> unprotect(StrView stored) noexcept {
    return guarded([&]() -> ErrorOr<Str> {
        // The form is checked before the key is derived, so a text that is not protected fails
        // without any file access.
        if (!looksProtected(stored))
            return notProtected("it is not in protected form");
        const auto blob = decodeBase64(stored.substr(marker.size()));
        if (!blob)
            return notProtected("its text is not valid base64");
        // Exactly 28 bytes is the protected empty value. Anything less would make the unsigned
        // size computed below wrap.
        if (blob->size() < nonceSize + tagSize)
            return notProtected("it is too short");

        KeyBytes key;
        // No key file is created here, as a fresh key could not open an existing value.
        if (Error e = cipherKey(false, key))
            return e;

        const unsigned char* nonce = blob->data();
        const unsigned char* cipher = nonce + nonceSize;
        const std::size_t cipherSize = blob->size() - nonceSize - tagSize;
        std::array<unsigned char, tagSize> tag{};
        std::memcpy(tag.data(), cipher + cipherSize, tagSize);

        // One byte more, so that an empty value still has a buffer to write to.
        WipedBuffer clear(cipherSize + 1);
        const CipherCtx ctx(EVP_CIPHER_CTX_new());
        int len = 0;
        int total = 0;
        if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(marker.data()),
                              static_cast<int>(marker.size())) != 1 ||
            EVP_DecryptUpdate(ctx.get(), clear.bytes.data(), &len, cipher, static_cast<int>(cipherSize)) != 1)
            return cryptoError("decryption");
        // Saved because the final step overwrites `len`.
        total = len;
        // Must come before the final step, which compares this tag with the computed one.
        if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize), tag.data()) != 1)
            return cryptoError("decryption");
        // Until this succeeds the decrypted bytes are unverified, so they are not returned; on
        // failure the buffer is wiped as it goes out of scope.
        if (EVP_DecryptFinal_ex(ctx.get(), clear.bytes.data() + total, &len) != 1)
            return notProtected("it was protected with another key or on another machine, or it was altered");
        total += len;
        // Built from pointer and length, so zero bytes in the value are kept and the spare byte is
        // left out.
        return Str(reinterpret_cast<const char*>(clear.bytes.data()), static_cast<std::size_t>(total));
    });
}

} // namespace quarn::conf::secret
