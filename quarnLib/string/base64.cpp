#include "quarnLib/string/base64.h"

#include <fmt/format.h>

#include <array>

namespace quarn::string {

namespace {

constexpr signed char noSymbol = -1;

constexpr std::array<signed char, 256> makeUrlTable() {
    std::array<signed char, 256> t{};
    t.fill(noSymbol);
    constexpr StrView alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return t;
}

constexpr auto urlTable = makeUrlTable();

// Appends the bytes of `count` symbols (2, 3 or 4) held in `block`.
void emit(const std::array<unsigned, 4>& block, std::size_t count, unsigned char* out, std::size_t outSize,
          std::size_t& written) {
    const std::size_t bytes = count - 1;
    if (outSize - written < bytes) throw std::length_error("Output buffer too small for base64 text");
    const unsigned bits = (block[0] << 18) | (block[1] << 12) | (block[2] << 6) | block[3];
    for (std::size_t i = 0; i < bytes; ++i) out[written++] = static_cast<unsigned char>(bits >> (16 - 8 * i));
}

} // namespace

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
    if (padding > 0 && (count < 2 || count + padding != 4)) throw Base64Error("Invalid base64 padding");
    if (count > 0) {
        for (std::size_t i = count; i < 4; ++i) block[i] = 0;
        emit(block, count, out, outSize, written);
    }
    return written;
}

} // namespace quarn::string
