#pragma once
// Changes to a data set around a re-encoding: the derivation clean-up after a
// lossy one, the conversion to UTF-8, and the repair of a missing Photometric
// Interpretation. Each throws its failure (a quarn::Error).

#include "libquarncom/dcmtk/fwd.h"
#include "quarnLib/string/Str.h"

namespace quarncom {

/// After a lossy re-encoding by the toolkit: deletes (0008,2112) Source Image
/// Sequence and (0008,9215) Derivation Code Sequence from the top level (absent is
/// fine), puts `sopInstanceUid` as (0008,0018) unless it is empty (so the
/// instance keeps its UID), and puts (0008,0064) Conversion Type "WSD".
void changeDerivationTags(DcmDataset& dataset, quarn::string::StrView sopInstanceUid);

namespace internal {

/// Converts the whole data set to UTF-8 ("ISO_IR 192"). A data set whose character
/// set the toolkit cannot convert keeps its own, unchanged, with a Warn record on
/// topic DICOM ("Failed to convert character set to UTF-8, keeping the original"
/// and the toolkit's error), and processing goes on.
void commonProcessing(DcmDataset& dataset);

/// When (0028,0004) Photometric Interpretation is absent, puts MONOCHROME2 for one
/// sample per pixel or RGB for three, with a Warn record on topic DICOM "No
/// PhotometricInterpretation found, defaulting to <value>"; other counts change
/// nothing. A missing Samples per Pixel then throws NotFound "tag not found".
void repairPhotometricInterpretation(DcmDataset& dataset);

} // namespace internal

} // namespace quarncom
