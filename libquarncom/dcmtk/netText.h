#pragma once
// Text forms of the toolkit's network records: an association is written as its
// address in decimal (in messages, JSON and fmt alike, as other records are
// keyed by it), a C-STORE progress record as the stage it is in.

#include "libquarncom/dcmtk/fwd.h"
#include "quarnLib/string/DisambigTag.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/string/format.h"

namespace quarn {

/// The association record's address as an unsigned decimal number.
string::Str __toString(const T_ASC_Association& association, DisambigTag);

/// "starting"; "in progress (4096 bytes received so far)"; "ending (1048576 bytes)".
/// Any other state ends the program (dev::fatality, "Invalid value for
/// T_DIMSE_StoreProgressState" and the number).
string::Str __render(const T_DIMSE_StoreProgress& progress, DisambigTag);

} // namespace quarn

template <>
struct fmt::formatter<T_ASC_Association> : quarn::string::internal::CheckedTextFormatter<T_ASC_Association> {};
