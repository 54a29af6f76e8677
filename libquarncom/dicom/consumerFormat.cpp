/*
 * Puts a viewable rendition of an instance, either a rendered JPEG or an MP4 read from disk, into
 * a private element of a DICOM dataset. Both routes end in insertBytes, which checks the size,
 * gets the tag and replaces the element. The JPEG route first measures the source, decides from
 * that whether and how to window, then renders frame 0 through DCMTK into a temporary file.
 * Outcomes that only mean there is no picture are logged and returned as false, while failures of
 * data access, files or insertion are thrown.
 */
#include "libquarncom/dicom/consumerFormat.h"

#include "libquarncom/dcmtk/error.h"
#include "libquarncom/dcmtk/tags.h"
#include "libquarncom/dicom/privateBlock.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/file/MemFile.h"
#include "quarnLib/file/readAll.h"
#include "quarnLib/file/status.h"
#include "quarnLib/log/fields.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/toString.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/dcmimage/diregist.h> // colour images for DicomImage
#include <dcmtk/dcmimgle/dcmimage.h>
#include <dcmtk/dcmjpeg/dipijpeg.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace quarncom {

namespace {

using quarn::log::Level;
using quarn::log::Topic;

/// The JPEG export's quality (the plug-in's own default is 75).
constexpr unsigned int jpegQuality = 99;

// The default argument is evaluated at the call, so the Error names the place that called this
// function. The limit itself passes: 0xFFFFFFFE bytes are accepted, 0xFFFFFFFF are refused.
void refuseOversize(std::uint64_t size, std::source_location location = std::source_location::current()) {
    if (size <= maxConsumerFormatSize) return;
    throw quarn::makeError(quarn::error::Code::InvalidParam,
                           quarn::toMessage("Consumer format of", size, "bytes exceeds the largest DICOM element of",
                                            maxConsumerFormatSize, "bytes"),
                           std::nullopt, location);
}

void insertBytes(DcmDataset& dataset, quarn::memory::View<const unsigned char> bytes) {
    // The check has to come first: the cast to Uint32 below would silently cut a larger count
    // (0x100000001 bytes would become 1), and a refused format must not leave a newly reserved
    // private block behind.
    refuseOversize(bytes.size());
    const DcmTag tag = internal::privateBlockTag(dataset, internal::consumerFormatOffset, EVR_OB);
    throwIfDcmtkErr(dataset.putAndInsertUint8Array(tag, bytes.data(), static_cast<Uint32>(bytes.size()), OFTrue));
}

/// What decides how an image is rendered, taken from its source dataset.
struct Measurements {
    // Empty when Bits Allocated is absent; comparing the empty value with 16 gives false, so such
    // an image counts as not 16 bits.
    std::optional<std::uint16_t> bits;
    quarn::string::Str photometricInterpretation;
    bool isMonochrome = false;
    bool is16Bits = false;
    bool hasWindow = false;

    quarn::log::Fields fields() const {
        const auto flag = [](bool b) { return quarn::string::Str(b ? "1" : "0"); };
        return quarn::log::makeFields("bits", quarn::toString(bits), "photometricInterpretation",
                                      photometricInterpretation, "isMonochrome", flag(isMonochrome), "is16Bits",
                                      flag(is16Bits), "hasWindow", flag(hasWindow));
    }
};

Measurements measure(DcmDataset& dataset) {
    Measurements m;
    // Without a Photometric Interpretation the image counts as not monochrome and so gets no
    // window later on.
    if (const auto pi = getTagLax<VR::CS>(dataset, DCM_PhotometricInterpretation)) {
        m.photometricInterpretation = quarn::string::Str(*pi);
        m.isMonochrome = *pi == "MONOCHROME1" || *pi == "MONOCHROME2";
    }
    DcmElement* center = nullptr;
    DcmElement* width = nullptr;
    // OFFalse keeps the search at the top level of the dataset, so a window stored only inside a
    // sequence does not count. Both elements need a value: two centers and an empty width give
    // min(2, 0) = 0, hence no window.
    if (dataset.findAndGetElement(DCM_WindowCenter, center, OFFalse).good() && center != nullptr &&
        dataset.findAndGetElement(DCM_WindowWidth, width, OFFalse).good() && width != nullptr) {
        m.hasWindow = std::min(center->getVM(), width->getVM()) >= 1;
    }
    m.bits = getTagOpt<VR::US>(dataset, DCM_BitsAllocated).value();
    m.is16Bits = m.bits == std::uint16_t{16};
    return m;
}

void logRendering(quarn::log::Selector selector, const quarn::string::Str& message, const Measurements& m,
                  quarn::log::Fields extra = {}) {
    if (!quarn::log::isEnabled(selector)) return;
    auto fields = m.fields();
    fields.merge(extra);
    quarn::log::write(selector, message, fields);
}

} // namespace

namespace internal {

void addPrivateConsumerFormat(DcmDataset& dataset, quarn::memory::View<const unsigned char> bytes) {
    insertBytes(dataset, bytes);
}

bool addJpegConsumerFormat(DcmDataset& source, bool force, std::optional<std::reference_wrapper<DcmDataset>> target) {
    const Measurements m = measure(source);
    const std::pair debug(Level::Debug, Topic::DICOM);
    const std::pair warn(Level::Warn, Topic::DICOM);
    // An 8-bit image without a window stops here, before anything is cloned or decoded, unless
    // forced. Past this point an image without a window is therefore either 16 bits or forced.
    if (!m.hasWindow && !m.is16Bits && !force) {
        logRendering(debug, "Not applying windowing", m);
        return false;
    }

    // The image decompresses the pixel data it renders in place: render a copy
    // unless the pixels go into another dataset.
    DcmDataset* rendered = &source;
    std::unique_ptr<DcmDataset> copy;
    if (!target || &target->get() == &source) {
        std::unique_ptr<DcmObject> clone(source.clone());
        // If the cast yields null, clone still owns the object and frees it during the throw. On
        // success both pointers own it until release() below, without which the dataset would be
        // deleted twice.
        copy.reset(dynamic_cast<DcmDataset*>(clone.get()));
        if (!copy) throw quarn::makeError(quarn::error::Code::DcmtkLib, "dataset clone() failed");
        clone.release();
        rendered = copy.get();
    }

    DicomImage image(rendered, rendered->getCurrentXfer(), 0UL, 0UL, 0UL);
    if (image.getStatus() != EIS_Normal) {
        logRendering(warn, quarn::toMessage("Image rendering failed:", DicomImage::getString(image.getStatus())), m);
        return false;
    }

    // A stored window takes precedence, and one that cannot be applied ends the rendering. Without
    // one, 16-bit monochrome images get a computed window; a forced 8-bit one matches neither
    // branch and is exported with no window set, as colour images are.
    if (m.isMonochrome && m.hasWindow) {
        if (!image.setWindow(0)) {
            logRendering(warn, "setWindow() failed", m);
            return false;
        }
        logRendering(debug, "Using window 0", m);
    } else if (m.isMonochrome && (!force || m.is16Bits)) {
        // The argument 1 leaves the two extreme values out: with pixel values 0, 40, 900 and 4095
        // the window spans 40 to 900, so a lone padding value does not flatten the contrast. A
        // failure here is only logged and the export goes on.
        const int result = image.setMinMaxWindow(1);
        if (result) {
            logRendering(debug, "Using window \"automatic min-max windowing\"", m,
                         quarn::log::makeFields("setMinMaxWindow()", quarn::toString(result)));
        } else {
            logRendering(warn, "setMinMaxWindow() failed", m);
        }
    }

    DiJPEGPlugin plugin;
    plugin.setQuality(jpegQuality);
    plugin.setSampling(ESS_422);

    // The file grows with what is written; the expected size is only reserved.
    auto jpeg = quarn::file::MemFile::allocate(image.getOutputDataSize(0));
    if (!jpeg.hasValue()) throw std::move(jpeg).error();
    // A result of 0 means failure; nothing has been inserted by then, so the target dataset is
    // unchanged.
    if (!image.writePluginFormat(&plugin, jpeg->file(), 0)) {
        logRendering(warn, "JPEG export failed", m);
        return false;
    }
    auto bytes = jpeg->buffer();
    if (!bytes.hasValue()) throw std::move(bytes).error();
    // When the picture goes into the source itself, the pixels were decoded in the copy, so the
    // source gains the element without its pixel data being decompressed.
    insertBytes(target ? target->get() : source, *bytes);
    return true;
}

} // namespace internal

void addMp4ConsumerFormat(DcmDataset& dataset, const quarn::file::Path& mp4) {
    auto length = quarn::file::length(mp4);
    if (!length.hasValue()) throw std::move(length).error();
    // Checked on the file's length so that an oversized file is not loaded. insertBytes checks
    // again on the bytes actually read, whose count may differ if the file changed in between.
    refuseOversize(*length);
    auto content = quarn::file::readAll(mp4.fsPath());
    if (!content.hasValue()) throw std::move(content).error();
    auto& bytes = *content;
    // Padding cannot push a file past the limit, because the limit is even: the largest odd count
    // within it, 0xFFFFFFFD, becomes 0xFFFFFFFE. A file of 1001 bytes is stored as 1002, and the
    // marker tells a reader to drop the last one.
    if (bytes.size() % 2 == 1) {
        bytes.push_back('\0');
        const DcmTag padded = internal::privateBlockTag(dataset, internal::mp4PaddedOffset, EVR_LO);
        throwIfDcmtkErr(dataset.putAndInsertString(padded, "1", OFTrue));
    }
    insertBytes(dataset, quarn::memory::View<const unsigned char>(
                             reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

} // namespace quarncom
