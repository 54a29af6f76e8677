#pragma once
// Where the DICOM services keep their own files outside the folders they serve.

#include "quarnLib/file/Path.h"
#include "quarnLib/string/Str.h"

namespace edge::service::dcm {

/// The folder under which processing makes its per-attempt scratch folders: the
/// host's private temporary folder (emptied at every start), or the system's
/// temporary folder where no host runs.
quarn::file::Path defaultScratchRoot();

/// A folder of the service `service` for state that must survive a restart:
/// "<data folder>/<service>" of the running host, or "ferrow-<service>" in the
/// system's temporary folder where no host runs. Not created here.
quarn::file::Path defaultStateRoot(quarn::string::StrView service);

} // namespace edge::service::dcm
