#pragma once
// The pieces a request line of the cloud protocol is built from. A line is
// fields separated by "|" and ends where the request's framing says, so a value
// that holds a "|" or a control character could forge fields or a second
// request: such a value is refused here, before anything is sent.
//
//   fmt::format("{}|dDicom|id|{}|~~", lineValue("token", token), lineValue("routing id", id));

#include "quarnLib/string/Str.h"

#include <nlohmann/json_fwd.hpp>

namespace quarn::conn {

/// `value` unchanged when it may stand in a request line: no "|", no control
/// character (below 0x20, or 0x7F) and none of the bytes of `alsoRefused`.
/// Otherwise throws InvalidParam "The <role> cannot be sent to the cloud service:
/// it holds ..." naming what it holds; the value itself is never put into the
/// error (it may be the device token).
string::StrView lineValue(string::StrView role, string::StrView value, string::StrView alsoRefused = {});

/// `text` with every "|" and control character replaced by a blank, for free
/// text that must reach the cloud service whatever it holds (a failure reason).
string::Str blankedLineText(string::StrView text);

/// The compact JSON text of `value` (no blanks, object keys in ascending order)
/// with every "|" written as \u007c and every DEL as \u007f, which read back as
/// the same value: the text holds no "|" and no control character.
/// Throws the JSON library's error for a text that is not valid UTF-8.
string::Str lineJson(const nlohmann::json& value);

/// `query` unchanged: its values come percent-encoded from the caller, and "&",
/// "=" and "%" keep their meaning. Throws InvalidParam "The worklist query cannot
/// be sent ..." when it holds a "|" or a control character.
string::Str lineQuery(string::StrView query);

} // namespace quarn::conn
