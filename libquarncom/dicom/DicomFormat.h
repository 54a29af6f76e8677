#pragma once
// The target of a re-encoding of the pixel data, and how it is chosen.

#include "libquarncom/dcmtk/fwd.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <memory>
#include <optional>

namespace quarncom::processing {

/// A transfer syntax with its representation parameters (none for a lossless
/// target). Moved, never copied: it owns the parameters.
struct DicomFormat {
    E_TransferSyntax transferSyntax = EXS_Unknown;
    std::unique_ptr<DcmRepresentationParameter> parameters;

    DicomFormat(E_TransferSyntax syntax, std::unique_ptr<DcmRepresentationParameter> params) noexcept;
    DicomFormat(DicomFormat&&) noexcept;
    DicomFormat& operator=(DicomFormat&&) noexcept;
    ~DicomFormat();
};

} // namespace quarncom::processing

namespace quarncom {

/// The re-encoding target of a data set, from its transfer syntax and Bits Allocated:
///
///     JPEG 2000 (1.2.840.10008.1.2.4.90 or .91)             none
///     above 8 bits, lossy or 1.2.840.10008.1.2.4.70/.80    none
///     above 8 bits otherwise                               JPEG-LS Lossless
///     8 bits or fewer (or absent), encapsulated and lossy  none
///     8 bits or fewer otherwise                            JPEG Baseline, quality 99
///
/// A toolkit failure reading Bits Allocated or Bits Stored is thrown (DcmtkLib).
std::optional<processing::DicomFormat> determineDicomFormat(DcmDataset& dataset);

namespace internal {
/// Whether the data set's current transfer syntax is JPEG 2000 (either UID).
bool isJPEG2000(DcmDataset& dataset) noexcept;
} // namespace internal

} // namespace quarncom
