#pragma once
// Encapsulated documents: the PDF test and the document's bytes.

#include "libquarncom/dcmtk/fwd.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/memory/View.h"

namespace quarncom {

/// A view of (0042,0011) Encapsulated Document inside the data set; NotFound "tag
/// not found" when absent, DcmtkLib when unreadable. Never throws.
quarn::ErrorOr<quarn::memory::View<const unsigned char>> extractEncapsulatedDocument(DcmDataset& dataset) noexcept;

/// Whether the instance is an encapsulated PDF: SOP Class UID
/// 1.2.840.10008.5.1.4.1.1.104.1 (its value as stored, getStoredUID, also when
/// it is encoded as UN), or a MIME Type of Encapsulated Document holding
/// "/pdf" or "\pdf" (ASCII case-insensitive) anywhere. A missing SOP Class UID or
/// an unreadable element is the result's error; a missing MIME type is false.
/// Never throws.
quarn::ErrorOr<bool> isEncapsulatedPDF(DcmDataset& dataset) noexcept;

} // namespace quarncom
