#pragma once
// Loading DICOM files through the toolkit, and the SOP Instance UID of a file.

#include "libquarncom/dcmtk/fwd.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/file/Path.h"
#include "quarnLib/string/Str.h"

namespace quarncom {

/// Loads the file at `path` (meta header and dataset; a file without a meta header
/// is accepted too), detecting its transfer syntax. Values over 4096 bytes stay in
/// the file until first used, so pixel data is not read by the load. A failed load
/// is its DcmtkLib Error, e.g. "0001:0004 No such file or directory" (wording by
/// the toolkit) for a missing file. Never throws.
quarn::ErrorOr<DcmFileFormat> loadFile(const quarn::file::Path& path) noexcept;

/// The SOP Instance UID of the file at `path`: (0002,0003) of its meta header
/// when that loads and holds it, read without the dataset; otherwise the file is
/// loaded with values over 256 bytes left in it and (0008,0018) of its dataset is
/// taken. Only the full load and the dataset read can fail (DcmtkLib, or NotFound
/// "tag not found"). Never throws.
quarn::ErrorOr<quarn::string::Str> getSOPInstanceUID(const quarn::file::Path& path) noexcept;

/// The SOP Instance UID of a loaded file: (0002,0003) of its meta header when it
/// has one that holds it, else (0008,0018) of its dataset. Never throws.
quarn::ErrorOr<quarn::string::Str> getSOPInstanceUID(DcmFileFormat& file) noexcept;

} // namespace quarncom
