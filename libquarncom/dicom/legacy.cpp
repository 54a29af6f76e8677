/*
 * Replaces the pixel data of an instance by a consumer format and writes the copy. For a single
 * frame there are three ways: a JPEG baseline instance gives up its stored JPEG, a JPEG 2000 one
 * is transcoded and loaded from a temporary file, and others are worked on in place; the last two
 * are then rendered and re-encoded. Multi-frame instances become a video. On each way the consumer
 * format is stored before deletePixelData runs, because it is made from that data, and writing
 * comes last.
 */
#include "libquarncom/dicom/legacy.h"

#include "libquarncom/dcmtk/error.h"
#include "libquarncom/dcmtk/load.h"
#include "libquarncom/dicom/consumerFormat.h"
#include "libquarncom/dicom/converter.h"
#include "libquarncom/dicom/jpeg2000.h"
#include "libquarncom/dicom/mp4.h"
#include "libquarncom/dicom/DicomFormat.h"
#include "libquarncom/dicom/frames.h"
#include "libquarncom/dicom/rewrite.h"
#include "libquarncom/dicom/writeDICOM.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/error/ignore.h"
#include "quarnLib/file/remove.h"
#include "quarnLib/log/fields.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/string/format.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/util/Scope.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmjpeg/djrploss.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

namespace quarncom {

namespace {

using quarn::log::Level;
using quarn::log::Topic;

/// The quality of the JPEG baseline re-encoding.
constexpr int reencodeQuality = 99;
constexpr const char* derivationDescription = "Solvane Lossy Pixel Optimization";

void deletePixelData(DcmDataset& dataset) {
    // The two flags limit the deletion to the data set's own Pixel Data, so images nested in
    // sequences stay. A data set without the element gives a DCMTK error.
    throwIfDcmtkErr(dataset.findAndDeleteElement(DCM_PixelData, OFFalse, OFFalse));
}

/// Step of the JPEG baseline instance: its own first frame is the consumer format.
void reuseBaseline(DcmFileFormat& file, const quarn::file::Path& outputPath, const quarn::file::Path& tempDir) {
    DcmDataset& dataset = *file.getDataset();
    QUARN_LOG(Topic::DICOM, "Attempting to re-use existing encapsulated format (without further processing)");
    try {
        internal::reuseEncapsulatedImage(dataset);
        const E_TransferSyntax syntax = dataset.getCurrentXfer();
        deletePixelData(dataset);
        internal::writeDICOM(file, syntax, tempDir, outputPath);
    } catch (const std::exception& e) {
        const std::pair warn(Level::Warn, Topic::DICOM);
        if (quarn::log::isEnabled(warn)) {
            quarn::log::write(warn, "Attempt to re-use existing encapsulated representation failed",
                              quarn::log::makeFields("error", quarn::toMessage(e)));
        }
        // Passes the same exception on after logging it: a failed reuse ends the processing and
        // does not fall back to re-encoding.
        throw;
    }
}

} // namespace

namespace internal {

void reuseEncapsulatedImage(DcmDataset& dataset) {
    const auto bytes = extractEncapsulatedFrame(dataset, 0);
    // The size is tested first, so an empty or one-byte frame ends in the error below instead of
    // being read past its end.
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8) {
        addPrivateConsumerFormat(dataset, quarn::memory::View<const unsigned char>(bytes.data(), bytes.size()));
        return;
    }
    quarn::string::Str shown;
    // Shows at most two bytes, whatever the frame holds: FF 4F becomes '0xff 0x4f', and an empty
    // frame ''.
    for (std::size_t i = 0; i < std::min<std::size_t>(bytes.size(), 2); ++i) {
        if (i > 0) shown += ' ';
        shown += quarn::string::format(FMT_COMPILE("{:#x}"), static_cast<unsigned>(bytes[i]));
    }
    throw quarn::makeError(quarn::error::Code::InvalidState,
                           quarn::toMessage("Expected JPEG file signature but got", "'" + shown + "'"));
}

} // namespace internal

void legacyProcessSingleFrame(const quarn::file::Path& inputPath, DcmFileFormat& file,
                              const quarn::file::Path& outputPath, const quarn::file::Path& tempDir,
                              quarn::time::Duration converterTimeBase) {
    auto uid = getSOPInstanceUID(file);
    if (!uid.hasValue()) throw std::move(uid).error();
    const quarn::string::Str receivedUid = *uid;

    internal::commonProcessing(*file.getDataset());
    // Tested ahead of the photometric repair and the derivation changes, so a baseline instance
    // leaves here without either.
    if (file.getDataset()->getCurrentXfer() == EXS_JPEGProcess1) {
        reuseBaseline(file, outputPath, tempDir);
        return;
    }
    internal::repairPhotometricInterpretation(*file.getDataset());

    // Declared before converted and so destroyed after it: the loaded instance, which may still
    // read from its file, is gone before the file is removed.
    quarn::Scope<> removeConverted;
    // The converted instance, when there is one, in place of the received one.
    std::optional<LoadedFile> converted;
    DcmFileFormat* source = &file;
    if (internal::isJPEG2000(*file.getDataset())) {
        const quarn::file::Path convertedPath = convertJPEG2000(
            inputPath, tempDir, internal::converterTimeLimit(*file.getDataset(), converterTimeBase));
        // Set up before the file is loaded, so the intermediate file is also removed when loading
        // or a later step throws.
        removeConverted = quarn::Scope<>([convertedPath] {
            quarn::ignore(quarn::file::remove(convertedPath, false), "a leftover goes with the working folder");
        });
        auto loaded = loadFile(convertedPath);
        if (!loaded.hasValue()) throw std::move(loaded).error();
        converted.emplace(std::move(*loaded));
        source = &**converted;
    }
    // From here on the work is done on the transcoded instance if there is one; the changes below
    // then do not reach the caller's file object.
    DcmDataset& dataset = *source->getDataset();

    // False means that no JPEG was rendered; the re-encoded frame takes its place further down.
    const bool rendered = internal::addJpegConsumerFormat(dataset, false);

    const DJ_RPLossy lossy(reencodeQuality);
    throwIfDcmtkErr(dataset.chooseRepresentation(EXS_JPEGProcess1, &lossy));
    if (!dataset.canWriteXfer(EXS_JPEGProcess1, EXS_Unknown))
        throw quarn::makeError(quarn::error::Code::DcmtkLib, "Can't write DICOM as JPEG baseline transfer syntax");

    // Uses the UID read at the top, since the lossy compression just done may have replaced the
    // one in the data set.
    changeDerivationTags(dataset, receivedUid);
    throwIfDcmtkErr(dataset.putAndInsertString(DCM_DerivationDescription, derivationDescription, OFTrue));
    // Has to stand between the re-encoding, which turns frame 0 into a JPEG starting with FF D8,
    // and the deletion, which takes that frame away.
    if (!rendered) internal::reuseEncapsulatedImage(dataset);
    deletePixelData(dataset);
    internal::writeDICOM(*source, EXS_JPEGProcess1, tempDir, outputPath);
}

// The frame count is left unnamed because createMp4FromPixelData reads it from the data set again.
void legacyProcessMultiFrame(DcmFileFormat& file, std::uint64_t /*frames*/, const quarn::file::Path& outputPath,
                             const quarn::file::Path& tempDir, quarn::time::Duration converterTimeBase) {
    DcmDataset& dataset = *file.getDataset();
    internal::commonProcessing(dataset);
    internal::repairPhotometricInterpretation(dataset);
    // The video is finished when createMp4FromPixelData returns, so the frames are no longer
    // needed and can be deleted next.
    addMp4ConsumerFormat(dataset, createMp4FromPixelData(dataset, tempDir, converterTimeBase));
    deletePixelData(dataset);
    internal::writeDICOM(file, EXS_JPEGProcess1, tempDir, outputPath);
}

} // namespace quarncom
