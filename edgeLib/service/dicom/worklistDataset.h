#pragma once
// The identifier of one worklist C-FIND response, built from one worklist item
// of the cloud service's reply.
//
// The mapping is fixed: each JSON member name has its tag, whatever the request
// asked for. Every identifier carries Specific Character Set "ISO_IR 192"
// (UTF-8); then come patient, study, order and request attributes, the
// "KRETZ_PRIVATE" block of group 6301 (only when the item holds one of its
// members), and one Scheduled Procedure Step Sequence item when the item names
// any of its six members.
//
// Member rule: a non-empty string is written as it is (a backslash in it
// separates values), an integer as its decimal text; an empty string, a
// floating-point number, a boolean, null, an array or an object writes nothing;
// names are compared exactly.

#include "libquarncom/dcmtk/fwd.h"
#include "quarnLib/error/Error.h"

#include <nlohmann/json_fwd.hpp>

namespace edge::service::dcm::internal {

/// Writes `item` into `dataset` (normally empty). Returns no error, or the first
/// failure (a value or sequence item the toolkit refuses: DcmtkLib; no room for
/// the private block: NotFound), after which what was written stays in the data
/// set. Never throws; the tables it reads are shared read-only by all threads.
quarn::Error populateDataset(DcmDataset& dataset, const nlohmann::json& item) noexcept;

} // namespace edge::service::dcm::internal
