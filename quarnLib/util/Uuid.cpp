/*
 * Makes, writes and reads 128-bit identifiers. Generation and text input both collect 16 raw bytes
 * and pass them to the constructor that marks the identifier as set, so only a default-constructed
 * one is null. Failure differs by direction: generating and writing throw, while reading turns
 * unreadable text into the all-zero identifier, which is set and can be written again.
 */
#include "quarnLib/util/Uuid.h"

#include "quarnLib/error/Error.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/string/toMessage.h"

#include <fmt/format.h>

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <system_error>

namespace quarn {

namespace {

// The result is optional because 0 is itself a valid digit; 'b' and 'B' both give 11.
std::optional<unsigned char> hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
    return std::nullopt;
}

} // namespace

Uuid Uuid::generate() {
    Bytes bytes;
    std::size_t filled = 0;
    // getrandom may be interrupted by a signal or deliver fewer bytes than asked, so each round
    // goes on from the first unfilled byte.
    while (filled < bytes.size()) {
        const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error(error::systemCode(),
                        toMessage("Failed to read random bytes for a uuid"), std::nullopt);
        }
        filled += static_cast<std::size_t>(n);
    }
    // Only the high half is replaced: 0xab becomes 0x4b. Byte 8 below keeps its six low bits, so
    // 0xff becomes 0xbf.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80); // variant of RFC 4122
    return Uuid(bytes);
}

string::Str Uuid::__toString() const {
    if (!set_) throw makeError(error::Code::ToString, toMessage("Attempt to render null uuid"));
    const auto& b = bytes_;
    return string::Str(fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
                                   "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                                   b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                                   b[13], b[14], b[15]));
}

void Uuid::__fromString(string::StrView text, Uuid& out) noexcept {
    Bytes bytes{};
    std::size_t digits = 0; // hexadecimal digits read so far, two per byte
    bool valid = true;
    for (const char c : text) {
        if (c == '-') continue;
        const std::optional<unsigned char> digit = hexValue(c);
        // The count is tested before the write, so a 33rd digit cannot land past the last byte.
        if (!digit || digits >= 2 * bytes.size()) {
            valid = false;
            break;
        }
        // The first digit of a pair fills the high half and the second is or-ed in, which relies
        // on the bytes starting at zero: "4b" gives 0x40, then 0x4b.
        bytes[digits / 2] |= static_cast<unsigned char>(digits % 2 == 0 ? *digit << 4 : *digit);
        ++digits;
    }
    if (digits < 2 * bytes.size()) valid = false;
    out = Uuid(valid ? bytes : Bytes{});
}

} // namespace quarn
