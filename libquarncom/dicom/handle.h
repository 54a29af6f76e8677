#pragma once
// The new handling of an instance whose Modality selects it (BMD, CR, DX, MG,
// XA): a consumer format is added, the transfer syntax of arrival recorded, the
// pixel data re-encoded when asked, and the copy written.

#include "libquarncom/dcmtk/fwd.h"

namespace quarncom {

namespace processing {
struct Request;
struct Handling;
} // namespace processing

/// Rewrites `file` (changed in place) as `handling` asks and writes it to the
/// request's `outputPath` through its `tempDir`:
/// - the character set becomes UTF-8, a missing Photometric Interpretation is
///   repaired;
/// - Jpeg: a JPEG rendered from the pixel data as received (a JPEG 2000 instance
///   through gdcmconv's transcoding of `inputPath`) as (0035,xx11); an instance of
///   more than one frame is NotImplemented, a JPEG that cannot be made TryFail
///   "Failed to create consumer format JPEG";
/// - Mp4: the ffmpeg video of its frames as (0035,xx11) ((0035,xx13) "1" when padded);
/// - (0035,xx15) "1" when a consumer format was asked for, (0035,xx20) the
///   transfer syntax UID the instance arrived in;
/// - with `dicomFormat`, the pixel data re-encoded to it, the derivation
///   attributes cleaned up and the SOP Instance UID kept;
/// - written in the new transfer syntax (or the one of arrival).
/// Throws quarn::Error; the output is written by the last step only.
void handle(const processing::Request& request, processing::Handling handling, DcmFileFormat& file);

} // namespace quarncom
