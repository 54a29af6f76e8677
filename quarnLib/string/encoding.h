#pragma once
// UTF-8 <-> UTF-16. The checked forms return the failure; the plain forms treat it
// as a condition that must never happen (use them only on text known to be valid).

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/string/Str.h"

namespace quarn::string {

ErrorOr<WStr> toUtf16Checked(StrView utf8) noexcept;
WStr toUtf16(StrView utf8) noexcept;
ErrorOr<Str> toUtf8Checked(WStrView utf16) noexcept;
Str toUtf8(WStrView utf16) noexcept;

/// As the plain forms, for text from outside that may not be valid: every
/// sequence that does not convert (a malformed UTF-8 sequence, an unpaired
/// surrogate) becomes U+FFFD.
WStr toUtf16Lenient(StrView utf8) noexcept;
Str toUtf8Lenient(WStrView utf16) noexcept;

} // namespace quarn::string
