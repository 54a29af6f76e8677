/*
 * Converts text between UTF-8 and UTF-16. The checked forms convert inside guarded, which hands a
 * utf8 library exception back as an Error, and the plain forms call them and end the program on
 * that Error. The lenient forms put U+FFFD in place of what does not convert.
 */
#include "quarnLib/string/encoding.h"

#include "quarnLib/error/fatality.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/string/toMessage.h"

#include <utf8.h>

#include <iterator>
#include <string>

namespace quarn::string {

ErrorOr<WStr> toUtf16Checked(StrView utf8) noexcept {
    return guarded([&]() -> ErrorOr<WStr> {
        WStr out;
        auto it = utf8.begin();
        while (it != utf8.end()) {
            // Moves it past one whole sequence and throws on a malformed or cut-off one; the units
            // already in out are then dropped.
            const std::uint32_t cp = utf8::next(it, utf8.end());
            if (cp <= 0xFFFF) {
                out.push_back(static_cast<char16_t>(cp));
            } else {
                // Surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper bits give 0xD83D
                // here and whose low ten bits give 0xDE00 below.
                out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
                out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
            }
        }
        return out;
    });
}

WStr toUtf16(StrView utf8) noexcept {
    auto r = toUtf16Checked(utf8);
    if (!r.hasValue()) error::fatality(toMessage("Failed to convert to utf16", r.error()), std::source_location::current());
    return std::move(r).value();
}

ErrorOr<Str> toUtf8Checked(WStrView utf16) noexcept {
    return guarded([&]() -> ErrorOr<Str> {
        Str out;
        utf8::utf16to8(utf16.begin(), utf16.end(), std::back_inserter(out));
        return out;
    });
}

Str toUtf8(WStrView utf16) noexcept {
    auto r = toUtf8Checked(utf16);
    if (!r.hasValue()) error::fatality(toMessage("Failed to convert to utf8", r.error()), std::source_location::current());
    return std::move(r).value();
}

WStr toUtf16Lenient(StrView utf8) noexcept {
    std::string valid;
    utf8::replace_invalid(utf8.begin(), utf8.end(), std::back_inserter(valid), 0xFFFD);
    return toUtf16(valid);
}

Str toUtf8Lenient(WStrView utf16) noexcept {
    std::string out;
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        std::uint32_t cp = utf16[i];
        // The bound is tested before the next unit is read. A high surrogate without its low half
        // is replaced alone, and the unit after it is handled on its own.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        utf8::append(cp, std::back_inserter(out));
    }
    return Str(std::move(out));
}

} // namespace quarn::string
