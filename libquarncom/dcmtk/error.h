#pragma once
// Toolkit status values (OFCondition) as the system's errors.
//
//     quarncom::throwIfDcmtkErr(dataset.putAndInsertString(DCM_ConversionType, "WSD"));
//     if (quarn::Error e = quarncom::makeDcmtkErr(cond)) return e;

#include "libquarncom/dcmtk/fwd.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/string/DisambigTag.h"
#include "quarnLib/string/Str.h"

#include <source_location>

namespace quarncom {

/// A good condition gives the no-error Error (code 0). Any other condition gives
/// the DcmtkLib Error (made by quarn::makeError, so logged on topic Error when that
/// is on) whose message is the condition's text form, with `location`.
quarn::Error makeDcmtkErr(const OFCondition& condition,
                          std::source_location location = std::source_location::current()) noexcept;

/// Throws makeDcmtkErr's Error when the condition is not good; else returns.
void throwIfDcmtkErr(const OFCondition& condition, std::source_location location = std::source_location::current());

/// Whether the condition is the toolkit's "Tag not found" (module 1, code 2, status error).
bool isTagNotFound(const OFCondition& condition) noexcept;

} // namespace quarncom

namespace quarn {

/// The text form of a condition: module and code as four lower-case hexadecimal
/// digits each, joined by ':', one blank, and the condition's text with every
/// newline turned into a tab, e.g. "0001:0002 Tag not found".
string::Str __render(const OFCondition& condition, DisambigTag);

} // namespace quarn
