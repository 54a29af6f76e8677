/*
 * Chooses how pixel data is to be re-encoded, from the data set's current transfer syntax and its
 * bits allocated. The tests run in order, and an empty result means the encoding stays as it is.
 */
#include "libquarncom/dicom/DicomFormat.h"

#include "libquarncom/dcmtk/tags.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmjpeg/djrploss.h>

#include <cstring>

namespace quarncom::processing {

DicomFormat::DicomFormat(E_TransferSyntax syntax, std::unique_ptr<DcmRepresentationParameter> params) noexcept
    : transferSyntax(syntax), parameters(std::move(params)) {}
// Defined here, where the toolkit headers make the parameter type complete, as unique_ptr needs to
// delete it.
DicomFormat::DicomFormat(DicomFormat&&) noexcept = default;
DicomFormat& DicomFormat::operator=(DicomFormat&&) noexcept = default;
DicomFormat::~DicomFormat() = default;

} // namespace quarncom::processing

namespace quarncom {

namespace internal {

bool isJPEG2000(DcmDataset& dataset) noexcept {
    const char* uid = DcmXfer(dataset.getCurrentXfer()).getXferID();
    if (uid == nullptr) return false;
    const quarn::string::StrView id(uid);
    return id == "1.2.840.10008.1.2.4.91" || id == "1.2.840.10008.1.2.4.90";
}

} // namespace internal

std::optional<processing::DicomFormat> determineDicomFormat(DcmDataset& dataset) {
    const E_TransferSyntax current = dataset.getCurrentXfer();
    const DcmXfer xfer(current);
    const std::optional<std::uint16_t> bitsAllocated = getTagOpt<VR::US>(dataset, DCM_BitsAllocated).value();
    (void)getTagOpt<VR::US>(dataset, DCM_BitsStored).value(); // only its failure matters

    // Must come before the tests on bits: an 8-bit image in the lossless .90 syntax is not lossy
    // and would otherwise fall through to JPEG Baseline.
    if (internal::isJPEG2000(dataset)) return std::nullopt;
    if (bitsAllocated && *bitsAllocated > 8) {
        if (xfer.isLossy()) return std::nullopt;
        if (current == EXS_JPEGProcess14SV1 || current == EXS_JPEGLSLossless) return std::nullopt;
        return processing::DicomFormat(EXS_JPEGLSLossless, nullptr);
    }
    // Spares already lossy pixels a second loss; 8-bit images in a lossless encapsulated syntax do
    // go on to Baseline.
    if (xfer.isEncapsulated() && xfer.isLossy()) return std::nullopt;
    return processing::DicomFormat(EXS_JPEGProcess1, std::make_unique<DJ_RPLossy>(99));
}

} // namespace quarncom
