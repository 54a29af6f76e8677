#pragma once
// Base64 text (RFC 4648). The codec is a template argument: Base64Padded is the
// standard alphabet with '=' padding (encoding only), Base64UrlUnpadded the URL
// alphabet, decoded with or without padding and encoded without it.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/memory/Data.h"
#include "quarnLib/memory/View.h"
#include "quarnLib/string/Str.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <source_location>
#include <stdexcept>

namespace quarn::string {

/// Bad base64 input: a symbol outside the alphabet, invalid padding or a last
/// block of one symbol.
class Base64Error : public std::domain_error {
public:
    using std::domain_error::domain_error;
};

/// The standard alphabet (A-Z a-z 0-9 '+' '/'), every text padded with '=' to
/// a whole block of four symbols.
struct Base64Padded {
    /// The number of symbols that `size` bytes encode to.
    static constexpr std::uint64_t encodedSize(std::uint64_t size) noexcept { return (size + 2) / 3 * 4; }
    /// Writes the text of the `size` bytes at `data` to `out`, which holds at
    /// least encodedSize(size) characters.
    static void encode(const unsigned char* data, std::size_t size, char* out) noexcept;
};

/// The base64url alphabet (A-Z a-z 0-9 '-' '_'). When decoding, '=' padding is
/// optional, but where present it must complete the last block of four
/// symbols; bits left over in the last block are ignored; a NUL byte ends the
/// input. Encoding writes no padding.
struct Base64UrlUnpadded {
    /// Decodes `text` into `out`, which holds `outSize` bytes, and returns the
    /// number of bytes written. Throws Base64Error on bad input.
    static std::size_t decode(StrView text, unsigned char* out, std::size_t outSize);
    /// The number of symbols that `size` bytes encode to.
    static constexpr std::uint64_t encodedSize(std::uint64_t size) noexcept { return size / 3 * 4 + (size % 3 * 4 + 2) / 3; }
    /// Writes the text of the `size` bytes at `data` to `out`, which holds at
    /// least encodedSize(size) characters.
    static void encode(const unsigned char* data, std::size_t size, char* out) noexcept;
};

/// The largest number of bytes that `length` symbols of base64 decode to.
constexpr std::uint64_t base64MaxDecodedSize(std::uint64_t length) noexcept {
    return (length / 4) * 3 + ((length % 4) * 3) / 4;
}

/// The bytes that `text` encodes in the alphabet of `Codec`. Bad input gives
/// the codec's exception as the error (code StdDomain). Running out of memory
/// for the buffer ends the program.
template <class Codec>
ErrorOr<memory::Data<unsigned char>> base64Decode(StrView text) noexcept {
    memory::Data<unsigned char> out(base64MaxDecodedSize(text.size()), 0);
    ErrorOr<std::size_t> written = guarded([&] { return Codec::decode(text, out.data(), out.size()); });
    if (!written.hasValue()) return std::move(written).error();
    out.resize(*written);
    return out;
}

/// The text of `bytes` in the alphabet of `Codec`. Running out of memory for
/// the text ends the program.
template <class Codec>
Str base64Encode(memory::View<const unsigned char> bytes) noexcept {
    Str out(Codec::encodedSize(bytes.size()), '\0');
    Codec::encode(bytes.at(0), bytes.size(), out.data());
    return out;
}

/// base64Encode of the bytes of a text.
template <class Codec>
Str base64Encode(StrView bytes) noexcept {
    Str out(Codec::encodedSize(bytes.size()), '\0');
    Codec::encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
    return out;
}

} // namespace quarn::string
