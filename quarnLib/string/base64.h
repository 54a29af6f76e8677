#pragma once
// Decoding of base64 text. The codec is a template argument so that other
// alphabets can be added beside the one the system uses today.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/memory/Data.h"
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

/// The base64url alphabet (A-Z a-z 0-9 '-' '_'); '=' padding is optional, but
/// where present it must complete the last block of four symbols. Bits left
/// over in the last block are ignored. A NUL byte ends the input.
struct Base64UrlUnpadded {
    /// Decodes `text` into `out`, which holds `outSize` bytes, and returns the
    /// number of bytes written. Throws Base64Error on bad input.
    static std::size_t decode(StrView text, unsigned char* out, std::size_t outSize);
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

} // namespace quarn::string
