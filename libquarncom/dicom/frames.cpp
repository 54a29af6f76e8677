/*
 * Reads the frame count and joins the fragments of one compressed frame into a single buffer.
 * extractEncapsulatedFrame checks the index against getNumberOfFrames, finds the pixel sequence of
 * the current representation, works out the frame's range of items, collects the fragments and
 * then copies them. It keeps no state between calls, so a caller can ask for frames in any order.
 */
#include "libquarncom/dicom/frames.h"

#include "libquarncom/dcmtk/error.h"
#include "libquarncom/dcmtk/tags.h"
#include "quarnLib/string/toMessage.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dccodec.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>

#include <cstring>
#include <vector>

namespace quarncom {

std::uint64_t getNumberOfFrames(DcmDataset& dataset) {
    const std::optional<std::int32_t> frames = getTagOpt<VR::IS>(dataset, DCM_NumberOfFrames).value();
    if (!frames) return 1;
    // A count below 1 is no count: widened as it is, a negative one would be huge.
    if (*frames < 1) throw quarn::makeError(quarn::error::Code::InvalidState, quarn::toMessage("Invalid NumberOfFrames", *frames));
    return static_cast<std::uint64_t>(*frames);
}

quarn::memory::Data<unsigned char> extractEncapsulatedFrame(DcmDataset& dataset, const std::uint64_t index) {
    const std::uint64_t frames = getNumberOfFrames(dataset);
    if (index >= frames)
        throw quarn::makeError(quarn::error::Code::InvalidParam,
                               quarn::toMessage("Frame index", index, "is out of range for NumberOfFrames", frames));

    DcmElement* element = nullptr;
    throwIfDcmtkErr(dataset.findAndGetElement(DCM_PixelData, element, OFFalse));
    auto* pixelData = dynamic_cast<DcmPixelData*>(element);
    if (pixelData == nullptr)
        throw quarn::makeError(quarn::error::Code::DcmtkLib, "Expected valid DcmPixelData pointer");

    E_TransferSyntax syntax = EXS_Unknown;
    const DcmRepresentationParameter* parameters = nullptr;
    // Pixel Data can hold several representations side by side. Asking for the current key first
    // makes sure that the sequence fetched below is the one chosen last, for example by
    // chooseRepresentation.
    pixelData->getCurrentRepresentationKey(syntax, parameters);
    DcmPixelSequence* sequence = nullptr;
    throwIfDcmtkErr(pixelData->getEncapsulatedRepresentation(syntax, parameters, sequence));
    if (sequence == nullptr) throw quarn::makeError(quarn::error::Code::DcmtkLib, "Expected valid DcmPixelData pointer");

    const unsigned long items = sequence->card();
    // Item 0 is the Basic Offset Table, so a sequence of one item has no fragment to offer.
    if (items < 2)
        throw quarn::makeError(quarn::error::Code::NotFound,
                               quarn::toMessage("Expected at least 2 items in the Pixel Data sequence, but only got", items));

    // The count is at least 1 and came from a signed 32-bit value, the index is below it.
    const auto count = static_cast<Sint32>(frames);
    Uint32 start = 0;
    throwIfDcmtkErr(DcmCodec::determineStartFragment(static_cast<Uint32>(index), count, sequence, start));
    // The end is exclusive. The last frame has no successor whose start could be asked for, so it
    // runs to the item count: with 3 frames of one fragment each there are 4 items, frame 0 is [1,
    // 2) and frame 2 is [3, 4).
    Uint32 end = static_cast<Uint32>(items);
    if (index + 1 < frames)
        throwIfDcmtkErr(DcmCodec::determineStartFragment(static_cast<Uint32>(index + 1), count, sequence, end));
    // A start of 0 would take the offset table for image data. An empty range, with end equal to
    // start, passes and gives an empty frame.
    if (start < 1 || end > items || end < start)
        throw quarn::makeError(quarn::error::Code::DcmtkLib,
                               quarn::toMessage("Invalid fragments", start, "to", end, "of frame", index));

    // Read every fragment first: a length that the file does not hold fails here,
    // before the frame's buffer is allocated.
    std::vector<std::pair<const Uint8*, Uint32>> fragments;
    // 64 bits wide, because the 32-bit fragment lengths can add up to more than 4 GiB.
    std::uint64_t total = 0;
    for (Uint32 i = start; i < end; ++i) {
        DcmPixelItem* item = nullptr;
        throwIfDcmtkErr(sequence->getItem(item, i));
        Uint8* bytes = nullptr;
        throwIfDcmtkErr(item->getUint8Array(bytes));
        const Uint32 length = item->getLength();
        if (bytes == nullptr && length != 0)
            throw quarn::makeError(quarn::error::Code::DcmtkLib, quarn::toMessage("Empty fragment", i));
        // Only the pointer is kept; the bytes stay owned by the pixel item, so the sequence must
        // not change before the copy below.
        fragments.emplace_back(bytes, length);
        total += length;
    }
    quarn::memory::Data<unsigned char> frame(total);
    std::size_t at = 0;
    for (const auto& [bytes, length] : fragments) {
        // A zero-length fragment may come with a null pointer, which memcpy must not be given even
        // for 0 bytes.
        if (length != 0) std::memcpy(frame.data() + at, bytes, length);
        at += length;
    }
    return frame;
}

} // namespace quarncom
