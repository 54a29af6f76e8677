#pragma once
// Consumer formats: a JPEG picture or an MP4 video of an instance's pixel data,
// kept inside the instance as (0035,xx11) OB of the private block of the creator
// "SOLVANE_PRIVATE" in group 0x0035 (the block is reserved when missing).
//
//     offset  VR  value
//     0x11    OB  the complete JPEG or MP4 file
//     0x13    LO  "1": an MP4 of odd length that got one 0x00 byte appended
//
// Elements replace those already at their tags. The value length of a DICOM
// element is 32 bits wide with 0xFFFFFFFF reserved, so a consumer format of more
// than 0xFFFFFFFE bytes is refused (InvalidParam) before anything is inserted.

#include "libquarncom/dcmtk/fwd.h"
#include "quarnLib/file/Path.h"
#include "quarnLib/memory/View.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace quarncom {

/// The largest consumer format stored: the longest defined element length.
inline constexpr std::uint64_t maxConsumerFormatSize = 0xFFFFFFFE;

/// Stores the MP4 file at `mp4` in `dataset`: its bytes as (0035,xx11), padded
/// with one 0x00 byte and marked by (0035,xx13) "1" when their count is odd. The
/// file's length is checked before it is read. Throws quarn::Error.
void addMp4ConsumerFormat(DcmDataset& dataset, const quarn::file::Path& mp4);

namespace internal {

/// Stores `bytes` as (0035,xx11) of `dataset` as they are (no padding, no
/// (0035,xx13)). Throws quarn::Error.
void addPrivateConsumerFormat(DcmDataset& dataset, quarn::memory::View<const unsigned char> bytes);

/// Renders frame 0 of `source` as a JPEG (quality 99, 4:2:2) and stores it in
/// `target` (or `source` when none is given). Returns false, storing nothing,
/// when there is nothing to render for (no window, not 16 bits allocated and not
/// `force`), when a monochrome image's stored window does not apply, when the
/// image does not render or when the JPEG export fails. Windowing, for monochrome
/// images only: the first stored Window Center/Width when there is one; else, when
/// not `force` or with 16 bits allocated, the window from the next-lowest to the
/// next-highest pixel value; else none. Colour images are rendered without a
/// window. The source is rendered through a copy unless the target is another
/// dataset, so that the source's pixel data stays as it was. Throws quarn::Error
/// (an unreadable Bits Allocated, a failed copy, the temporary file, the insertion).
bool addJpegConsumerFormat(DcmDataset& source, bool force,
                           std::optional<std::reference_wrapper<DcmDataset>> target = std::nullopt);

} // namespace internal
} // namespace quarncom
