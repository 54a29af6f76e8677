/*
 * Adds a consumer format to an instance, records how it was handled, re-encodes it when asked and
 * writes the result. The order in handle matters: the UID, frame count and arrival syntax are read
 * before anything changes them, the JPEG or MP4 is made from the pixel data as received, and only
 * then is that data re-encoded. addJpeg covers the still image and may render from a transcoded
 * copy, while the data set that gets written stays the received one.
 */
#include "libquarncom/dicom/handle.h"

#include "libquarncom/dcmtk/error.h"
#include "libquarncom/dcmtk/load.h"
#include "libquarncom/dicom/consumerFormat.h"
#include "libquarncom/dicom/converter.h"
#include "libquarncom/dicom/jpeg2000.h"
#include "libquarncom/dicom/mp4.h"
#include "libquarncom/dicom/privateBlock.h"
#include "libquarncom/dicom/DicomFormat.h"
#include "libquarncom/dicom/Request.h"
#include "libquarncom/dicom/frames.h"
#include "libquarncom/dicom/rewrite.h"
#include "libquarncom/dicom/writeDICOM.h"
#include "quarnLib/error/Error.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <optional>
#include <utility>

namespace quarncom {

namespace {

void addJpeg(const processing::Request& request, DcmDataset& dataset, std::uint64_t frames) {
    if (frames > 1)
        throw quarn::makeError(quarn::error::Code::NotImplemented, "More than 1 frame for JPEG consumer format");
    // Must outlive the rendering below, because source points into the loaded file once there is
    // one.
    std::optional<LoadedFile> converted;
    DcmDataset* source = &dataset;
    if (internal::isJPEG2000(dataset)) {
        auto loaded = loadFile(convertJPEG2000(request.inputPath, request.tempDir,
                                               internal::converterTimeLimit(dataset, request.converterTimeBase)));
        if (!loaded.hasValue()) throw std::move(loaded).error();
        converted.emplace(std::move(*loaded));
        source = (*converted)->getDataset();
    }
    // The received data set is passed along as well, since source may be the transcoded copy,
    // which handle does not write.
    if (!internal::addJpegConsumerFormat(*source, true, std::ref(dataset)))
        throw quarn::makeError(quarn::error::Code::TryFail, "Failed to create consumer format JPEG");
}

} // namespace

void handle(const processing::Request& request, processing::Handling handling, DcmFileFormat& file) {
    auto uid = getSOPInstanceUID(file);
    if (!uid.hasValue()) throw std::move(uid).error();
    const quarn::string::Str receivedUid = *uid;

    DcmDataset& dataset = *file.getDataset();
    const std::uint64_t frames = getNumberOfFrames(dataset);
    // Taken before chooseRepresentation, which can change the current syntax; afterwards the
    // syntax of arrival could no longer be told from the data set.
    const E_TransferSyntax arrivalSyntax = dataset.getCurrentXfer();
    const quarn::string::Str arrivalUid(DcmXfer(arrivalSyntax).getXferID());

    internal::commonProcessing(dataset);
    internal::repairPhotometricInterpretation(dataset);

    if (handling.consumerFormat == processing::ConsumerFormat::Jpeg) {
        addJpeg(request, dataset, frames);
    } else if (handling.consumerFormat == processing::ConsumerFormat::Mp4) {
        addMp4ConsumerFormat(dataset, createMp4FromPixelData(dataset, request.tempDir, request.converterTimeBase));
    }

    const DcmTag newHandling = internal::privateBlockTag(dataset, internal::newHandlingOffset, EVR_LO);
    if (handling.consumerFormat) throwIfDcmtkErr(dataset.putAndInsertString(newHandling, "1", OFTrue));
    const DcmTag arrival = internal::privateBlockTag(dataset, internal::arrivalSyntaxOffset, EVR_UI);
    throwIfDcmtkErr(dataset.putAndInsertString(arrival, arrivalUid.c_str(), OFTrue));

    // Stays the syntax of arrival unless dicomFormat is set, so the syntax given to writeDICOM
    // matches the representation chosen last.
    E_TransferSyntax written = arrivalSyntax;
    if (handling.dicomFormat) {
        // Comes after the consumer format, so that a lossy target does not degrade the image or
        // video made from the received pixels.
        throwIfDcmtkErr(dataset.chooseRepresentation(handling.dicomFormat->transferSyntax,
                                                     handling.dicomFormat->parameters.get()));
        // Needs the UID read at the start: a DCMTK codec may give the instance a new SOP Instance
        // UID when it compresses with loss.
        changeDerivationTags(dataset, receivedUid);
        written = handling.dicomFormat->transferSyntax;
    }
    internal::writeDICOM(file, written, request.tempDir, request.outputPath);
}

} // namespace quarncom
