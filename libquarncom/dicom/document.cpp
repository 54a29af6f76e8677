/*
 * Reads an encapsulated document out of a dataset and tells whether it is a PDF, first by SOP
 * Class and then by MIME type. Both functions are noexcept and run inside guarded, which turns
 * exceptions into returned Errors.
 */
#include "libquarncom/dicom/document.h"

#include "libquarncom/dcmtk/load.h"
#include "libquarncom/dcmtk/tags.h"
#include "quarnLib/error/guard.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <algorithm>
#include <cctype>

namespace quarncom {

quarn::ErrorOr<quarn::memory::View<const unsigned char>> extractEncapsulatedDocument(DcmDataset& dataset) noexcept {
    return quarn::guarded([&] { return getTag<VR::OB>(dataset, DCM_EncapsulatedDocument); });
}

quarn::ErrorOr<bool> isEncapsulatedPDF(DcmDataset& dataset) noexcept {
    return quarn::guarded([&]() -> quarn::ErrorOr<bool> {
        // As stored: the toolkit reads a class encoded as UN as hexadecimal text.
        auto sopClass = getStoredUID(dataset, DCM_SOPClassUID);
        if (!sopClass) return std::move(sopClass).error();
        // A missing SOP Class is an error, whereas a missing MIME type further down only means the
        // document is not a PDF.
        if (!sopClass->has_value()) return quarn::makeError(quarn::error::Code::NotFound, "tag not found");
        if (**sopClass == "1.2.840.10008.5.1.4.1.1.104.1") return true;
        auto mime = getTag<VR::LO>(dataset, DCM_MIMETypeOfEncapsulatedDocument);
        if (!mime) {
            if (mime.error().is(quarn::error::Code::NotFound)) return false;
            return std::move(mime).error();
        }
        // Lower-cased so that "Application/PDF" matches "/pdf" too. The lambda takes unsigned char
        // because std::tolower is undefined for negative values, which bytes above 0x7F could
        // otherwise give.
        std::string lower(*mime);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return lower.find("/pdf") != std::string::npos || lower.find("\\pdf") != std::string::npos;
    });
}

} // namespace quarncom
