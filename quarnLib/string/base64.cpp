/*
 * Encodes bytes as base64 text in the standard or the URL alphabet and decodes the URL alphabet
 * back. Both encoders run the same loop with a different alphabet and padding flag; the decoder
 * looks symbols up in a table built at compile time, collects them in blocks of four and hands
 * each block to emit. Callers size the output buffers; only decoding checks the size.
 */
#include "quarnLib/string/base64.h"

#include <fmt/format.h>

#include <array>

namespace quarn::string {

namespace {

constexpr signed char noSymbol = -1;

constexpr StrView standardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr StrView urlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte value to its symbol's index, 0 to 63, or to noSymbol. The index goes through
// unsigned char so that bytes above 127 stay within the table.
constexpr std::array<signed char, 256> makeUrlTable() {
    std::array<signed char, 256> t{};
    t.fill(noSymbol);
    for (std::size_t i = 0; i < urlAlphabet.size(); ++i)
        t[static_cast<unsigned char>(urlAlphabet[i])] = static_cast<signed char>(i);
    return t;
}

constexpr auto urlTable = makeUrlTable();

// Writes the symbols of `size` bytes; a last block of one or two bytes gets
// '=' padding when `pad` is set. Returns the number of symbols written.
std::size_t encodeWith(StrView alphabet, bool pad, const unsigned char* data, std::size_t size, char* out) noexcept {
    std::size_t o = 0;
    std::size_t i = 0;
    for (; size - i >= 3; i += 3) {
        // Three bytes form 24 bits, read as four 6-bit indexes: 4D 61 6E gives 19, 22, 5, 46,
        // which is "TWFu".
        const unsigned bits = (unsigned{data[i]} << 16) | (unsigned{data[i + 1]} << 8) | data[i + 2];
        out[o++] = alphabet[(bits >> 18) & 63];
        out[o++] = alphabet[(bits >> 12) & 63];
        out[o++] = alphabet[(bits >> 6) & 63];
        out[o++] = alphabet[bits & 63];
    }
    const std::size_t rest = size - i;
    // Empty input also returns here, before data is read.
    if (rest == 0) return o;
    const unsigned bits = (unsigned{data[i]} << 16) | (rest == 2 ? unsigned{data[i + 1]} << 8 : 0u);
    out[o++] = alphabet[(bits >> 18) & 63];
    out[o++] = alphabet[(bits >> 12) & 63];
    if (rest == 2) out[o++] = alphabet[(bits >> 6) & 63];
    // One leftover byte has made two symbols and gets "==", two have made three and get "=": 4D
    // alone becomes "TQ==".
    if (pad)
        while (o % 4 != 0) out[o++] = '=';
    return o;
}

// Appends the bytes of `count` symbols (2, 3 or 4) held in `block`.
void emit(const std::array<unsigned, 4>& block, std::size_t count, unsigned char* out, std::size_t outSize,
          std::size_t& written) {
    // Two symbols carry 12 bits, enough for one byte, and three carry 18, enough for two.
    const std::size_t bytes = count - 1;
    if (outSize - written < bytes) throw std::length_error("Output buffer too small for base64 text");
    const unsigned bits = (block[0] << 18) | (block[1] << 12) | (block[2] << 6) | block[3];
    for (std::size_t i = 0; i < bytes; ++i) out[written++] = static_cast<unsigned char>(bits >> (16 - 8 * i));
}

} // namespace

void Base64Padded::encode(const unsigned char* data, std::size_t size, char* out) noexcept {
    encodeWith(standardAlphabet, true, data, size, out);
}

void Base64UrlUnpadded::encode(const unsigned char* data, std::size_t size, char* out) noexcept {
    encodeWith(urlAlphabet, false, data, size, out);
}

std::size_t Base64UrlUnpadded::decode(StrView text, unsigned char* out, std::size_t outSize) {
    if (const auto nul = text.find('\0'); nul != StrView::npos) text = text.substr(0, nul);
    std::array<unsigned, 4> block{};
    std::size_t count = 0;
    std::size_t padding = 0;
    std::size_t written = 0;
    for (const char c : text) {
        if (c == '=') {
            ++padding;
            continue;
        }
        if (padding > 0) throw Base64Error("Invalid base64 padding: symbol after '='");
        const signed char v = urlTable[static_cast<unsigned char>(c)];
        if (v == noSymbol)
            throw Base64Error(fmt::format("Invalid base64url symbol 0x{:02X}", static_cast<unsigned char>(c)));
        block[count++] = static_cast<unsigned>(v);
        if (count == 4) {
            emit(block, 4, out, outSize, written);
            count = 0;
        }
    }
    if (count == 1) throw Base64Error("Invalid base64 length: a last block of one symbol");
    // "TQ==" passes with 2 + 2, "TQ=" fails with 2 + 1. The count < 2 test rejects "TWFu====",
    // where the padding follows a complete block.
    if (padding > 0 && (count < 2 || count + padding != 4)) throw Base64Error("Invalid base64 padding");
    if (count > 0) {
        for (std::size_t i = count; i < 4; ++i) block[i] = 0;
        // The spare low bits are dropped, so "TQ" and "TR" both decode to the byte 4D.
        emit(block, count, out, outSize, written);
    }
    return written;
}

} // namespace quarn::string
