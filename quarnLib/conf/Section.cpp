/*
 * Joins key path pieces: "log" and "level" give "log.level", "" and "log" give "log".
 */
#include "quarnLib/conf/Section.h"

namespace quarn::conf {

string::Str joinPath(string::StrView front, string::StrView back) {
    string::Str out(front);
    if (!front.empty() && !back.empty()) out += '.';
    out += back;
    return out;
}

} // namespace quarn::conf
