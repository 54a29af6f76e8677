#include "quarnLib/string/encoding.h"

#include "quarnLib/error/fatality.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/string/toMessage.h"

#include <utf8.h>

#include <iterator>

namespace quarn::string {

ErrorOr<WStr> toUtf16Checked(StrView utf8) noexcept {
    return guarded([&]() -> ErrorOr<WStr> {
        WStr out;
        auto it = utf8.begin();
        while (it != utf8.end()) {
            const std::uint32_t cp = utf8::next(it, utf8.end());
            if (cp <= 0xFFFF) {
                out.push_back(static_cast<char16_t>(cp));
            } else {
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

} // namespace quarn::string
