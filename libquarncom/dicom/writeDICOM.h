#pragma once
// Saving a rewritten instance so that its destination never holds a part of it.

#include "libquarncom/dcmtk/fwd.h"
#include "quarnLib/file/Path.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

namespace quarncom::internal {

/// Saves `file` in `transferSyntax` (undefined-length sequences and items, the
/// group lengths that the data set holds recalculated, the meta header brought up
/// to date from the data set) to
/// "<uuid>.tmp" in `workDir`, flushes it to the device and renames it to
/// `destination`, replacing a file there. Logs "Saving DICOM file with transfer
/// syntax EXS_JPEGProcess1 to <destination>" on topic DICOM first. A failure is
/// thrown (DcmtkLib for the save, the system's code for the flush and the rename);
/// the temporary file is removed then and the destination is left as it was.
void writeDICOM(DcmFileFormat& file, E_TransferSyntax transferSyntax, const quarn::file::Path& workDir,
                const quarn::file::Path& destination);

} // namespace quarncom::internal
