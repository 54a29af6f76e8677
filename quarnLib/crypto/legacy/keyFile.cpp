#include "quarnLib/crypto/legacy/keyFile.h"

#include "quarnLib/error/guard.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/io/Fd.h"
#include "quarnLib/json/parse.h"
#include "quarnLib/string/toMessage.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quarn::crypto::legacy {

namespace {

using string::Str;
using string::StrView;

constexpr std::size_t maxFileSize = 64 * 1024;

Error refused(error::Code code, const std::filesystem::path& file, StrView reason) {
    return makeError(code, Str(fmt::format("The cloud key file '{}' {}", file.string(), reason)));
}

Error systemFailure(int err, StrView step, const std::filesystem::path& file) {
    return Error(error::systemCode(err),
                 Str(fmt::format("{} the cloud key file '{}': {}", step, file.string(), std::strerror(err))));
}

/// The deepest nesting of arrays and objects the file may hold. The file is one
/// flat object; the bound keeps what reads it (and wipes it) from recursing
/// without end on a document of thousands of nested arrays.
constexpr int maxNesting = 16;

/// Overwrites every text of `j` before the document is released. `j` holds no
/// more than maxNesting levels (parse keeps no deeper value), and the recursion
/// stops there in any case.
void wipeJson(nlohmann::json& j, int depth = 0) noexcept {
    if (j.is_string()) {
        wipe(j.get_ref<std::string&>());
    } else if (j.is_structured() && depth < maxNesting) {
        // Member names cannot be written to; only the known names are accepted.
        for (auto& element : j) wipeJson(element, depth + 1);
    }
}

/// Reads the whole descriptor (at most maxFileSize bytes) into `out`.
Error readContent(int fd, const std::filesystem::path& file, Str& out) {
    out.assign(maxFileSize + 1, '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return systemFailure(errno, "Cannot read", file);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > maxFileSize) return refused(error::Code::InvalidState, file, "is larger than 64 KiB");
    out.resize(got);
    return Error();
}

/// The DES key of member `name`, when present.
ErrorOr<std::optional<DesKey>> keyMember(const nlohmann::json& doc, const char* name,
                                         const std::filesystem::path& file) {
    const auto it = doc.find(name);
    if (it == doc.end()) return std::optional<DesKey>();
    if (!it->is_string())
        return refused(error::Code::InvalidState, file, fmt::format("holds a \"{}\" that is not a text", name));
    ErrorOr<DesKey> key = DesKey::fromHex(it->get_ref<const std::string&>());
    if (!key.hasValue())
        return refused(error::Code::InvalidState, file,
                       fmt::format("holds a \"{}\" that is not 16 hexadecimal digits", name));
    return std::optional<DesKey>(std::move(key).value());
}

ErrorOr<CloudKeys> parse(StrView content, const std::filesystem::path& file) {
    // The parser's own messages quote the text around a fault: they are not passed
    // on. An array or object deeper than maxNesting is not built and refuses the file.
    nlohmann::json doc;
    struct Wiper {
        nlohmann::json& j;
        ~Wiper() { wipeJson(j); }
    } wiper{doc};
    const json::Parsed parsed = json::parseQuiet(content, maxNesting, doc);
    if (parsed == json::Parsed::TooDeep)
        return refused(error::Code::InvalidState, file,
                       fmt::format("nests arrays or objects deeper than {} levels", maxNesting));
    if (!doc.is_object()) return refused(error::Code::InvalidState, file, "is not a JSON object");
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const std::string& name = it.key();
        if (name != "des_key_1" && name != "des_key_2" && name != "des_key_3" && name != "psk_secret")
            return refused(error::Code::InvalidState, file,
                           "holds an unknown member (known: des_key_1, des_key_2, des_key_3, psk_secret)");
    }
    ErrorOr<std::optional<DesKey>> key1 = keyMember(doc, "des_key_1", file);
    if (!key1.hasValue()) return std::move(key1).error();
    if (!key1->has_value()) return refused(error::Code::InvalidState, file, "holds no \"des_key_1\"");
    ErrorOr<std::optional<DesKey>> key2 = keyMember(doc, "des_key_2", file);
    if (!key2.hasValue()) return std::move(key2).error();
    ErrorOr<std::optional<DesKey>> key3 = keyMember(doc, "des_key_3", file);
    if (!key3.hasValue()) return std::move(key3).error();
    const auto secret = doc.find("psk_secret");
    if (secret == doc.end()) return refused(error::Code::InvalidState, file, "holds no \"psk_secret\"");
    if (!secret->is_string())
        return refused(error::Code::InvalidState, file, "holds a \"psk_secret\" that is not a text");
    return CloudKeys{Des(DesKeys{std::move(**key1), std::move(*key2), std::move(*key3)}),
                     SecretText(Str(secret->get_ref<const std::string&>()))};
}

} // namespace

ErrorOr<CloudKeys> readCloudKeyFile(const std::filesystem::path& file) noexcept {
    return guarded([&]() -> ErrorOr<CloudKeys> {
        const io::Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd.valid()) {
            if (errno == ELOOP) return refused(error::Code::InvalidAccess, file, "is a symbolic link: refused");
            return systemFailure(errno, "Cannot open", file);
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return systemFailure(errno, "Cannot read the state of", file);
        if (!S_ISREG(st.st_mode)) return refused(error::Code::InvalidAccess, file, "is not a regular file: refused");
        const uid_t self = ::geteuid();
        if (st.st_uid != 0 && st.st_uid != self)
            return refused(error::Code::InvalidAccess, file,
                           fmt::format("belongs to uid {}, not to root or to the service user (uid {}): refused",
                                       st.st_uid, self));
        if ((st.st_mode & 077) != 0)
            return refused(error::Code::InvalidAccess, file,
                           fmt::format("has mode {:04o}: it must give no access to group or others (0600): refused",
                                       st.st_mode & 07777));
        Str content;
        struct ContentWiper {
            Str& s;
            ~ContentWiper() { wipe(s); }
        } contentWiper{content};
        if (Error e = readContent(fd.get(), file, content)) return e;
        return parse(content, file);
    });
}

ErrorOr<CloudKeys> loadCloudKeys(const std::filesystem::path& dataFolder) noexcept {
    return readCloudKeyFile(dataFolder / cloudKeyFileName);
}

} // namespace quarn::crypto::legacy
