/*
 * Splits the heartbeat reply into a map of entries and picks the account and display name from it.
 */
#include "quarnLib/conn/rpc/Heartbeat.h"

#include "quarnLib/conn/rpc/internal/fields.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/string/toMessage.h"

#include <map>

namespace quarn::conn::rpc {

void Heartbeat::__fromString(const string::Str& text, Heartbeat& out) {
    // Keys and values are views into `text`; only the two picked values are copied into `out`.
    std::map<string::StrView, string::StrView> entries;
    for (const string::StrView entry : internal::splitFields(text, '&')) {
        const std::size_t eq = entry.find('=');
        const string::StrView key = entry.substr(0, eq);
        // Text after the first "=" stays whole: "a=b=c" gives key "a" and value "b=c".
        entries[key] = eq == string::StrView::npos ? string::StrView() : entry.substr(eq + 1);
    }
    const auto acct = entries.find("acct");
    if (acct == entries.end()) throw makeError(error::Code::NotFound, toMessage("invalid heartbeat payload", text));
    out.acct = acct->second;
    const auto name = entries.find("display_name");
    out.display_name = name == entries.end() ? string::Str() : string::Str(name->second);
}

void __fromString(string::StrView text, Heartbeat& out) {
    Heartbeat::__fromString(string::Str(text), out);
}

} // namespace quarn::conn::rpc
