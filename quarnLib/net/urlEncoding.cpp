/*
 * Percent-encoding and decoding of byte strings for URLs. Both encoders walk the text once and
 * share one escape writer; they differ only in the test that picks the bytes to escape. The
 * decoder scans by index, because an escape takes up to three bytes, and copies broken escapes
 * instead of reporting them. No state is kept between calls.
 */
#include "quarnLib/net/urlEncoding.h"

#include <optional>

namespace quarn::net {

namespace {

constexpr char hexDigits[] = "0123456789ABCDEF";

// The byte has to be unsigned: a negative char shifted right would index before the table. For
// 0xE9 the high half is 14 and the low half 9, which gives "%E9".
void appendEscaped(string::Str& out, unsigned char byte) {
    out += '%';
    out += hexDigits[byte >> 4];
    out += hexDigits[byte & 0x0F];
}

// Fixed ASCII ranges keep the result independent of the locale.
bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::optional<unsigned char> hexValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
    return std::nullopt;
}

} // namespace

string::Str urlEncodeComponent(string::StrView text) {
    string::Str out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (isUnreserved(byte)) out += c;
        else appendEscaped(out, byte);
    }
    return out;
}

string::Str encodeListedBytes(string::StrView text, string::StrView bytesToEncode) {
    string::Str out;
    out.reserve(text.size());
    for (const char c : text) {
        if (bytesToEncode.find(c) != string::StrView::npos) appendEscaped(out, static_cast<unsigned char>(c));
        else out += c;
    }
    return out;
}

string::Str urlDecode(string::StrView text) {
    // Only a NUL in the input ends it; the bytes before the first one are decoded.
    text = text.substr(0, text.find('\0'));
    string::Str out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
            ++i;
            continue;
        }
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        // "%": up to two more bytes. A byte that breaks the escape is copied
        // unexamined, so "%%41" gives "%%41".
        const std::size_t rest = text.size() - i - 1;
        const auto high = rest >= 1 ? hexValue(text[i + 1]) : std::nullopt;
        if (!high) {
            // "%G1" copies "%G" here and the "1" as an ordinary byte in the next round; a "%" at
            // the very end is copied alone.
            out += text.substr(i, rest >= 1 ? 2 : 1);
            i += rest >= 1 ? 2 : 1;
            continue;
        }
        const auto low = rest >= 2 ? hexValue(text[i + 2]) : std::nullopt;
        if (!low) {
            // For "%4%41" this copies "%4%" and goes on at "41", so the second "%" starts no
            // escape.
            out += text.substr(i, rest >= 2 ? 3 : 2);
            i += rest >= 2 ? 3 : 2;
            continue;
        }
        // "%41" gives 4 * 16 + 1 = 65, the letter "A".
        out += static_cast<char>((*high << 4) | *low);
        i += 3;
    }
    return out;
}

} // namespace quarn::net
