/*
 * Makes text fit for a single console line, by repairing its encoding or by spelling out its
 * control characters.
 */
#include "quarnLib/log/sink/sanitize.h"

#include <utf8.h>

#include <iterator>

namespace quarn::log::sink {

string::Str sanitizeUtf8(string::StrView text) {
    if (utf8::is_valid(text.begin(), text.end())) return string::Str(text);
    string::Str out("[INVALID UTF8 DETECTED] ");
    utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(out));
    return out;
}

string::Str escapeControls(string::StrView text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    string::Str out;
    out.reserve(text.size());
    for (const char c : text) {
        // A plain char may be negative, which would break the range test and the table index.
        const auto b = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass, so UTF-8 sequences stay whole.
        if (b == '\t' || (b >= 0x20 && b != 0x7F)) {
            out += c;
        } else if (b == '\n') {
            out += "\\n";
        } else if (b == '\r') {
            out += "\\r";
        } else {
            out += "\\x";
            // 0x1B gives "\x1B".
            out += hex[b >> 4];
            out += hex[b & 0xF];
        }
    }
    return out;
}

} // namespace quarn::log::sink
