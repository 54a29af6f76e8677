#pragma once
// quarn::conn::rpc::Heartbeat: the cloud service's reply to the device
// registration, a text of "&"-separated key=value entries.

#include "quarnLib/string/Str.h"

namespace quarn::conn::rpc {

struct Heartbeat {
    /// The value of "acct".
    string::Str acct;
    /// The value of "display_name"; empty when the reply has none.
    string::Str display_name;

    /// Fills `out` from the reply text: entries split at every "&" (empty ones
    /// kept), each at its first "=" (an entry without one is a key with an
    /// empty value); a later entry replaces an earlier one of the same key.
    /// Nothing is decoded or trimmed. A reply without "acct" throws NotFound
    /// "invalid heartbeat payload" followed by the text.
    static void __fromString(const string::Str& text, Heartbeat& out);
};

/// The text hook for string::convertFromString and fromStringChecked.
void __fromString(string::StrView text, Heartbeat& out);

} // namespace quarn::conn::rpc
