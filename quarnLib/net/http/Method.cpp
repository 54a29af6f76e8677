/*
 * Reads request methods and URI schemes from text; a method must match a known name, while a
 * scheme falls back to Https.
 */
#include "quarnLib/net/http/Method.h"

#include "quarnLib/error/Error.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/utils.h"

namespace quarn::net::http {

void __fromString(string::StrView text, Method& out) {
    if (auto method = string::enumFromName<Method>(text)) {
        out = *method;
        return;
    }
    // Reached only without a match, so out still holds its old value.
    throw makeError(error::Code::FromString, toMessage("Invalid http method", text));
}

void __fromString(string::StrView text, Scheme& out) {
    out = string::equalsNoCase(string::trim(text, " \t\n\r\f\v"), "http") ? Scheme::Http : Scheme::Https;
}

} // namespace quarn::net::http
