#pragma once
// The message builder: every piece rendered on its own (display form where the
// type has one), trimmed of blanks and joined by exactly one blank, with no blank
// after a piece that ends in a control character. A piece that cannot be rendered
// is written as "[render error] " and its error's text. With '_' as the joining
// character the same rule composes names ("svc", "assoc" -> "svc_assoc").

#include "quarnLib/string/render.h"

namespace quarn {

namespace string::internal {
/// Joins one piece into `out` (see the rule above).
void appendPiece(Str& out, bool& endsInControl, StrView piece, char joiner) noexcept;
} // namespace string::internal

template <char Joiner = ' ', class... Args>
string::Str toMessage(const Args&... args) noexcept {
    string::Str out;
    bool endsInControl = false;
    [[maybe_unused]] auto appendArgument = [&](const auto& a) noexcept {
        ErrorOr<string::Str> r = internal::renderPiece(a);
        if (r.hasValue()) {
            string::internal::appendPiece(out, endsInControl, *r, Joiner);
        } else {
            const string::Str marked = string::renderErrorText(r.error());
            string::internal::appendPiece(out, endsInControl, marked, Joiner);
        }
    };
    (appendArgument(args), ...);
    return out;
}

} // namespace quarn
