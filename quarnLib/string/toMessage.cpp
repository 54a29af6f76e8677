/*
 * Joins message pieces one by one; the caller carries endsInControl from call to call.
 */
#include "quarnLib/string/toMessage.h"

namespace quarn::string::internal {

void appendPiece(Str& out, bool& endsInControl, StrView piece, char joiner) noexcept {
    const auto last = piece.find_last_not_of(joiner);
    if (last == StrView::npos) return; // empty or nothing but the joining character
    piece = piece.substr(0, last + 1);
    piece = piece.substr(piece.find_first_not_of(joiner));
    if (!out.empty() && !endsInControl) out += joiner;
    out += piece;
    // As signed char, UTF-8 bytes from 0x80 up are negative and so never count as control
    // characters.
    const auto c = static_cast<signed char>(out.back());
    endsInControl = c > 0 && (c < 32 || c == 127);
}

} // namespace quarn::string::internal
