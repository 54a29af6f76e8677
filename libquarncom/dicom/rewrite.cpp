#include "libquarncom/dicom/rewrite.h"

#include "libquarncom/dcmtk/error.h"
#include "libquarncom/dcmtk/tags.h"
#include "quarnLib/log/writeMessage.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <memory>

namespace quarncom {

namespace {

/// Deletes the first top-level `tag`; absent is fine.
void deleteTopLevel(DcmDataset& dataset, const DcmTagKey& tag) {
    const OFCondition c = dataset.findAndDeleteElement(tag, OFFalse, OFFalse);
    if (!isTagNotFound(c)) throwIfDcmtkErr(c);
}

} // namespace

void changeDerivationTags(DcmDataset& dataset, quarn::string::StrView sopInstanceUid) {
    deleteTopLevel(dataset, DCM_SourceImageSequence);
    deleteTopLevel(dataset, DCM_DerivationCodeSequence);
    if (!sopInstanceUid.empty())
        throwIfDcmtkErr(dataset.putAndInsertString(DCM_SOPInstanceUID, quarn::string::Str(sopInstanceUid).c_str(), OFTrue));
    throwIfDcmtkErr(dataset.putAndInsertString(DCM_ConversionType, "WSD", OFTrue));
}

namespace internal {

void commonProcessing(DcmDataset& dataset) {
    // The toolkit converts element by element: a conversion that fails half-way
    // would leave values of two character sets under one declaration. A copy is
    // converted first; only when that works is the data set itself converted.
    {
        DcmDataset trial(dataset);
        const OFCondition c = trial.convertToUTF8();
        if (c.bad()) {
            QUARN_LOG(std::pair(quarn::log::Level::Warn, quarn::log::Topic::DICOM),
                      "Failed to convert character set to UTF-8, keeping the original", c);
            return;
        }
    }
    throwIfDcmtkErr(dataset.convertToUTF8());
}

void repairPhotometricInterpretation(DcmDataset& dataset) {
    auto photometric = getTag<VR::CS>(dataset, DCM_PhotometricInterpretation);
    if (photometric || !photometric.error().is(quarn::error::Code::NotFound)) return;
    const std::uint16_t samples = getTag<VR::US>(dataset, DCM_SamplesPerPixel).value();
    const char* value = samples == 1 ? "MONOCHROME2" : samples == 3 ? "RGB" : nullptr;
    if (value == nullptr) return;
    QUARN_LOG(std::pair(quarn::log::Level::Warn, quarn::log::Topic::DICOM),
              "No PhotometricInterpretation found, defaulting to", value);
    throwIfDcmtkErr(dataset.putAndInsertString(DCM_PhotometricInterpretation, value, OFTrue));
}

} // namespace internal

} // namespace quarncom
