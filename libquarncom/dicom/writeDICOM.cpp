#include "libquarncom/dicom/writeDICOM.h"

#include "libquarncom/dcmtk/error.h"
#include "libquarncom/dcmtk/transferSyntax.h"
#include "quarnLib/file/move.h"
#include "quarnLib/file/nativeStream.h"
#include "quarnLib/file/remove.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/util/Scope.h"
#include "quarnLib/util/Uuid.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcstack.h>

namespace quarncom::internal {

namespace {

/// Flushes the file at `path` to the device.
void flushFile(const quarn::file::Path& path) {
    auto handle = quarn::file::stream::open(path, quarn::file::Mode::fromBits(8));
    if (!handle) throw std::move(handle).error();
    const quarn::Scope closeHandle([h = *handle] { quarn::file::stream::close(h); });
    if (quarn::Error e = quarn::file::stream::flush(*handle)) throw e;
}

/// Whether `dataset` holds a group length element (gggg,0000) anywhere, in the
/// items of its sequences too.
bool holdsGroupLength(DcmDataset& dataset) {
    DcmStack stack;
    while (dataset.nextObject(stack, OFTrue).good()) {
        if (stack.top()->getETag() == 0x0000) return true;
    }
    return false;
}

} // namespace

void writeDICOM(DcmFileFormat& file, E_TransferSyntax transferSyntax, const quarn::file::Path& workDir,
                const quarn::file::Path& destination) {
    QUARN_LOG(quarn::log::Topic::DICOM, "Saving DICOM file with transfer syntax", transferSyntax, "to", destination);
    const quarn::file::Path temporary = workDir / (quarn::Uuid::generate().__toString() + ".tmp");
    // Whatever fails below, no part of the instance stays behind.
    quarn::Scope removeTemporary([&temporary] {
        if (quarn::Error e = quarn::file::remove(temporary, false))
            QUARN_LOG(quarn::log::Topic::DICOM, "Failed to remove", temporary, e);
    });
    // The toolkit's recalculation measures every sequence again on each level
    // above it, so its cost grows with the nesting depth times the size. Without
    // a group length in the data set there is nothing to recalculate, and the
    // file written is the same.
    const E_GrpLenEncoding groupLengths = holdsGroupLength(*file.getDataset()) ? EGL_recalcGL : EGL_noChange;
    throwIfDcmtkErr(file.saveFile(OFFilename(temporary.fsPath().c_str()), transferSyntax, EET_UndefinedLength,
                                  groupLengths, EPD_noChange, 0, 0, EWM_updateMeta));
    flushFile(temporary);
    if (quarn::Error e = quarn::file::rename(temporary, destination)) throw e;
    removeTemporary.release();
}

} // namespace quarncom::internal
