#pragma once
// The transcoding of a JPEG 2000 compressed DICOM file by the external program
// gdcmconv into one the toolkit decodes (JPEG lossless).

#include "libquarncom/dicom/Request.h"
#include "quarnLib/file/Path.h"
#include "quarnLib/time/Duration.h"
#include "quarnLib/string/Str.h"

#include <vector>

namespace quarncom {

/// Runs gdcmconv on `input` (not changed) and returns the path of its output, a
/// new file in `tempDir` named by a fresh uuid without extension. gdcmconv is
/// found by internal::externalToolPath and waited for while the calling thread's
/// stop is watched; it must be done within `timeLimit` of its start (callers pass
/// internal::converterTimeLimit of the instance), else it is stopped (SIGTERM,
/// SIGKILL after a grace period). Throws quarn::Error: "Failed to start process",
/// ProcessWait for a non-zero exit status, StopRequested on a stop, Timeout
/// "Process did not end before its deadline and was stopped". The output is not
/// read here: the caller loads it.
quarn::file::Path convertJPEG2000(const quarn::file::Path& input, const quarn::file::Path& tempDir,
                                  quarn::time::Duration timeLimit = processing::defaultConverterTimeBase);

namespace internal {

/// The gdcmconv argument list: `program`, "--check-meta", "--jpeg", `input`, `output`.
std::vector<quarn::string::Str> gdcmconvArguments(const quarn::file::Path& program, const quarn::file::Path& input,
                                                  const quarn::file::Path& output);

} // namespace internal
} // namespace quarncom
