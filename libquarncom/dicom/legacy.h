#pragma once
// The legacy re-encoding of instances whose Modality does not select the new
// handling: the image data is replaced by a consumer format in the program's
// private block, and the copy is written without Pixel Data, with JPEG baseline
// as the transfer syntax of its meta header.

#include "libquarncom/dcmtk/fwd.h"
#include "libquarncom/dicom/Request.h"
#include "quarnLib/file/Path.h"
#include "quarnLib/time/Duration.h"

#include <cstdint>

namespace quarncom {

/// One frame. A JPEG baseline instance keeps its first frame's JPEG as the
/// consumer format (nothing else changes but the character set). Otherwise the
/// image is rendered as a windowed JPEG where it has a window or 16 bits
/// allocated, the pixel data re-encoded as JPEG baseline at quality 99 (whose
/// first frame is the consumer format when nothing was rendered), the derivation
/// attributes cleaned up with the SOP Instance UID kept, and Derivation
/// Description set to "Solvane Lossy Pixel Optimization". A JPEG 2000 instance
/// is first transcoded by gdcmconv from `inputPath`; `file` then holds the
/// transcoded instance and the intermediate file is removed again. Throws
/// quarn::Error; `outputPath` is written by the last step only. gdcmconv's
/// deadline is internal::converterTimeLimit over `converterTimeBase`.
void legacyProcessSingleFrame(const quarn::file::Path& inputPath, DcmFileFormat& file,
                              const quarn::file::Path& outputPath, const quarn::file::Path& tempDir,
                              quarn::time::Duration converterTimeBase = processing::defaultConverterTimeBase);

/// Any other frame count: the frames become the ffmpeg MP4 consumer format; the
/// pixel data is not re-encoded and the SOP Instance UID stays. Throws quarn::Error
/// (Timeout when ffmpeg misses its deadline, as createMp4FromPixelData).
void legacyProcessMultiFrame(DcmFileFormat& file, std::uint64_t frames, const quarn::file::Path& outputPath,
                             const quarn::file::Path& tempDir,
                             quarn::time::Duration converterTimeBase = processing::defaultConverterTimeBase);

namespace internal {

/// Stores the first encapsulated frame of `dataset` as the JPEG consumer format.
/// Bytes that do not start with the JPEG start-of-image marker FF D8 throw
/// InvalidState "Expected JPEG file signature but got '0x..'".
void reuseEncapsulatedImage(DcmDataset& dataset);

} // namespace internal
} // namespace quarncom
