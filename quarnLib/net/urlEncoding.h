#pragma once
// Percent-encoding of texts for URLs and query strings.
//
//   urlEncodeComponent("A b~")        "A%20b~"     everything but letters, digits and "-._~"
//   encodeListedBytes("a&b", "&")     "a%26b"      only the listed bytes
//   urlDecode("a+b%41")               "a bA"       "+" and %XX escapes
//
// Texts are byte strings: no encoding is assumed or checked, and none of these
// operations fails.

#include "quarnLib/string/Str.h"

namespace quarn::net {

/// Copies ASCII letters, ASCII digits and the bytes "-._~"; every other byte,
/// 0x80 to 0xFF among them, becomes "%" and its value in two upper-case
/// hexadecimal digits (a blank is "%20", the byte 0xE9 "%E9").
string::Str urlEncodeComponent(string::StrView text);

/// Writes each byte of `text` that occurs in `bytesToEncode` as "%" and two
/// upper-case hexadecimal digits and copies every other byte. An empty list
/// copies the text unchanged.
string::Str encodeListedBytes(string::StrView text, string::StrView bytesToEncode);

/// Decodes "+" to a blank and "%" followed by two hexadecimal digits (either
/// case) to the byte they give. The input ends at its length or at its first NUL
/// byte; a decoded NUL ("%00") does not end it. A "%" that is not followed by
/// two hexadecimal digits is copied, and so are the one or two bytes after it
/// (as far as the input goes), without being looked at: "%G1", "%4%41" and a
/// trailing "%4" stay as they are.
string::Str urlDecode(string::StrView text);

} // namespace quarn::net
