#include "libquarncom/dicom/writeDICOM.h"

#include "libquarncom/dcmtk/error.h"
#include "libquarncom/dcmtk/transferSyntax.h"
#include "quarnLib/file/move.h"
#include "quarnLib/file/nativeStream.h"
#include "quarnLib/file/remove.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/util/Scope.h"
#include "quarnLib/util/Uuid.h"

#include <dcmtk/dcmdata/dcfilefo.h>

namespace quarncom::internal {

namespace {

/// Flushes the file at `path` to the device.
void flushFile(const quarn::file::Path& path) {
    auto handle = quarn::file::stream::open(path, quarn::file::Mode::fromBits(8));
    if (!handle) throw std::move(handle).error();
    const quarn::Scope closeHandle([h = *handle] { quarn::file::stream::close(h); });
    if (quarn::Error e = quarn::file::stream::flush(*handle)) throw e;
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
    throwIfDcmtkErr(file.saveFile(OFFilename(temporary.fsPath().c_str()), transferSyntax, EET_UndefinedLength,
                                  EGL_recalcGL, EPD_noChange, 0, 0, EWM_updateMeta));
    flushFile(temporary);
    if (quarn::Error e = quarn::file::rename(temporary, destination)) throw e;
    removeTemporary.release();
}

} // namespace quarncom::internal
