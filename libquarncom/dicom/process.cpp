/*
 * Decides for one DICOM file whether it stays as received or is rewritten, and starts the rewrite.
 * The gates run in order: a value cut short, the processing mode, then the keep reasons read from
 * the data set; the first that applies logs why and returns false before any rewriting starts. An
 * instance that passes them goes by its Modality to the new handling or to the legacy re-encoding,
 * which splits again by frame count. Failures to load the file or to read its instance UID are
 * thrown, while a keep check that fails merely lets the instance go on.
 */
#include "libquarncom/dicom/process.h"

#include "libquarncom/dcmtk/load.h"
#include "libquarncom/dcmtk/tags.h"
#include "libquarncom/dicom/handle.h"
#include "libquarncom/dicom/legacy.h"
#include "libquarncom/dicom/privateBlock.h"
#include "libquarncom/dcmtk/PrivateCreator.h"
#include "libquarncom/dicom/DicomFormat.h"
#include "libquarncom/dicom/Request.h"
#include "libquarncom/dicom/frames.h"
#include "libquarncom/dicom/document.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/log/fields.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/string/format.h"
#include "quarnLib/string/toString.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <array>
#include <string_view>
#include <utility>

namespace quarncom {

namespace {

using quarn::log::Level;
using quarn::log::Topic;

/// Transfer syntaxes whose instances are never rewritten, in the order searched.
constexpr std::array<std::string_view, 13> keptSyntaxes = {
    "1.2.840.10008.1.2.4.100", "1.2.840.10008.1.2.4.101", "1.2.840.10008.1.2.4.102", "1.2.840.10008.1.2.4.103",
    "1.2.840.10008.1.2.4.104", "1.2.840.10008.1.2.4.105", "1.2.840.10008.1.2.4.106", "1.2.840.10008.1.2.4.107",
    "1.2.840.10008.1.2.4.108", "1.2.840.10008.1.2.6.1",   "1.2.840.10008.1.2.4.94",  "1.2.840.10008.1.2.4.95",
    "1.2.840.10008.1.2.1.99",
};

/// The Modalities of the new handling, in the order compared.
constexpr std::array<std::string_view, 5> newHandlingModalities = {"BMD", "CR", "DX", "MG", "XA"};

void logNotProcessing(const quarn::string::Str& reason) {
    const std::pair info(Level::Info, Topic::DICOM);
    if (quarn::log::isEnabled(info)) quarn::log::write(info, "Not processing", quarn::log::makeFields("reason", reason));
}

} // namespace

namespace internal {

// Tests run in sequence and the first match supplies the text that process logs, so an SR instance
// in a kept transfer syntax is reported as SR.
std::optional<quarn::string::Str> processingCheck(DcmDataset& dataset) noexcept {
    const auto reason = [&]() -> std::optional<quarn::string::Str> {
        // The lax read lets a missing Modality match neither value, so the remaining checks still
        // run.
        const auto modality = getTagLax<VR::CS>(dataset, DCM_Modality);
        if (modality == quarn::string::StrView("SR")) return quarn::string::Str("SR (Structured Reporting) modality");
        if (modality == quarn::string::StrView("PR")) return quarn::string::Str("PR (Presentation State) modality");

        // This is the syntax the data set has now, so the check must come before anything
        // re-encodes it.
        const DcmXfer syntax(dataset.getCurrentXfer());
        const std::string_view uid = syntax.getXferID();
        if (std::find(keptSyntaxes.begin(), keptSyntaxes.end(), uid) != keptSyntaxes.end()) {
            return quarn::string::format(FMT_COMPILE("Transfer syntax is {} ({})"), uid, syntax.getXferName());
        }

        // A failed PDF test counts as "not a PDF"; the MIME type is read only for the log text.
        if (const auto pdf = isEncapsulatedPDF(dataset); pdf.hasValue() && *pdf) {
            const auto mime = getTagLax<VR::LO>(dataset, DCM_MIMETypeOfEncapsulatedDocument);
            return quarn::string::format(FMT_COMPILE("PDF detected MIMETypeOfEncapsulatedDocument='{}'"),
                                         quarn::toString(mime));
        }

        // The block must be looked up without an error and also be found; a hit stops an instance
        // that was already rewritten from being re-encoded a second time.
        if (const auto block = findPrivateSpace(dataset, privateGroup, privateCreator);
            block.hasValue() && block->second) {
            return quarn::string::format(FMT_COMPILE("Solvane private tag found at {}"),
                                         quarn::toString(block->first));
        }
        return std::nullopt;
    };
    // Formatting or tag access may throw, and an exception leaving this noexcept function would
    // end the program. A failure becomes "no reason", so the instance goes on to be processed.
    auto result = quarn::guarded([&]() -> quarn::ErrorOr<std::optional<quarn::string::Str>> { return reason(); });
    return result.hasValue() ? std::move(*result) : std::nullopt;
}

} // namespace internal

// Reads the Modality strictly, unlike processingCheck, so that an absent or unreadable value is
// told apart and logged before legacy is chosen.
bool useLegacyProcessing(DcmDataset& dataset) noexcept {
    const auto modality = getTag<VR::CS>(dataset, DCM_Modality);
    if (!modality.hasValue()) {
        const std::pair warn(Level::Warn, Topic::DICOM);
        if (quarn::log::isEnabled(warn)) {
            quarn::log::write(warn, "Falling back to legacy processing",
                              quarn::log::makeFields("err", modality.error(), "reason", "modality retrieval failed"));
        }
        return true;
    }
    // Reaching the end means no match: "DX" is found and gives false, "CT" is not and gives true.
    return std::find(newHandlingModalities.begin(), newHandlingModalities.end(), std::string_view(*modality)) ==
           newHandlingModalities.end();
}

bool process(const processing::Request& request) {
    auto loaded = loadFileChecked(request.inputPath);
    if (!loaded.hasValue()) throw std::move(loaded).error();
    if (const auto& cut = loaded->cutShort) {
        // It loaded only through the toolkit's tolerance of parsing errors: a
        // rewrite would carry bytes that were never received. Kept as it came.
        const std::pair warn(Level::Warn, Topic::DICOM);
        if (quarn::log::isEnabled(warn)) {
            quarn::log::write(warn, "Not processing: a value is cut short by the end of the file",
                              quarn::log::makeFields("element", quarn::string::Str(cut->element.toString().c_str()),
                                                     "reason", cut->describe(), "path", request.inputPath));
        }
        return false;
    }
    // Both references point into what `loaded` holds, so it must outlive the handlers called
    // below.
    DcmFileFormat& file = *loaded->file;
    DcmDataset& dataset = *file.getDataset();

    if (request.mode != ProcessingMode::optimize) {
        logNotProcessing(quarn::toMessage("Processing mode is", request.mode));
        return false;
    }
    if (auto reason = internal::processingCheck(dataset)) {
        logNotProcessing(*reason);
        return false;
    }

    // Fetched before any handler runs, so an instance without a readable UID throws before output
    // is made.
    auto uid = getSOPInstanceUID(file);
    if (!uid.hasValue()) throw std::move(uid).error();
    // As stored: the toolkit reads a class encoded as UN as hexadecimal text.
    const auto sopClass = getStoredUID(dataset, DCM_SOPClassUID);
    const DcmXfer syntax(dataset.getCurrentXfer());
    const auto modality = getTagLax<VR::CS>(dataset, DCM_Modality);

    // Stays empty for legacy processing; the log entry and the dispatch below both test that.
    std::optional<processing::Handling> handling;
    if (!useLegacyProcessing(dataset)) {
        handling.emplace();
        handling->mode = request.mode;
        handling->dicomFormat = determineDicomFormat(dataset);
        // One frame gives a JPEG, 30 frames give an MP4.
        handling->consumerFormat = getNumberOfFrames(dataset) > 1 ? processing::ConsumerFormat::Mp4
                                                                  : processing::ConsumerFormat::Jpeg;
    }
    const std::uint64_t frames = getNumberOfFrames(dataset);

    const std::pair info(Level::Info, Topic::DICOM);
    if (quarn::log::isEnabled(info)) {
        std::optional<quarn::string::Str> modalityText;
        if (modality) modalityText.emplace(*modality);
        // A class that cannot be read is logged as its error instead of stopping the work, and an
        // absent one as empty text.
        quarn::ErrorOr<quarn::string::Str> sopClassText =
            sopClass.hasValue() ? quarn::ErrorOr<quarn::string::Str>(sopClass->value_or(quarn::string::Str()))
                                : quarn::ErrorOr<quarn::string::Str>(sopClass.error());
        quarn::log::write(info, "Processing DICOM",
                          quarn::log::makeFields("isLegacyHandling", !handling.has_value(), "modality", modalityText,
                                                 "frames", frames, "tsn", quarn::string::Str(syntax.getXferName()),
                                                 "ts", quarn::string::Str(syntax.getXferID()), "SOPClassUID",
                                                 sopClassText, "SOPInstanceUID", *uid));
    }

    // `handling` is moved from here, so nothing after this may read its contents.
    if (handling) {
        handle(request, std::move(*handling), file);
    } else if (frames == 1) {
        legacyProcessSingleFrame(request.inputPath, file, request.outputPath, request.tempDir,
                                 request.converterTimeBase);
    } else {
        // Any count other than exactly 1 ends up here.
        legacyProcessMultiFrame(file, frames, request.outputPath, request.tempDir, request.converterTimeBase);
    }
    // Reached only when the chosen handler returned without throwing.
    return true;
}

} // namespace quarncom
