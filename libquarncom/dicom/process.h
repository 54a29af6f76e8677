#pragma once
// The processing decision: every received instance passes through process once
// before it is uploaded, and is either kept exactly as received or rewritten.

#include "libquarncom/dcmtk/fwd.h"
#include "quarnLib/string/Str.h"

#include <optional>

namespace quarncom {

namespace processing {
struct Request;
} // namespace processing

/// Loads the request's `inputPath` and decides. Returns false when the instance
/// is kept as received (nothing is written to `outputPath`): when the end of the
/// file cuts a value short (it loads only through the toolkit's tolerance of
/// parsing errors; logged at Warn, topic DICOM, as "Not processing: a value is
/// cut short by the end of the file" with the element), under the mode
/// retain_original, or for a keep reason of internal::processingCheck; the last
/// two are logged as "Not processing" with the reason (Info, topic DICOM). Otherwise
/// logs "Processing DICOM", rewrites the instance (the new handling for the
/// Modalities BMD, CR, DX, MG and XA, else the legacy re-encoding) and returns
/// true once the copy is at `outputPath`. Throws quarn::Error (or the toolkit's
/// exceptions; Timeout when an external converter misses the deadline that the
/// request's `converterTimeBase` sets); the input file is never changed.
bool process(const processing::Request& request);

/// True when the instance goes to the legacy re-encoding: its Modality is none
/// of BMD, CR, DX, MG, XA (compared exactly) or cannot be read (logged at Warn as
/// "Falling back to legacy processing"). Never throws.
bool useLegacyProcessing(DcmDataset& dataset) noexcept;

namespace internal {

/// The reason to keep the instance as received, or none: Modality SR or PR, a
/// transfer syntax of the keep list (video, JPIP, MIME encapsulation, deflated),
/// an encapsulated PDF, or the program's private block already present. A check
/// that fails only means that its reason does not apply. Never throws.
std::optional<quarn::string::Str> processingCheck(DcmDataset& dataset) noexcept;

} // namespace internal
} // namespace quarncom
