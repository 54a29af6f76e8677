#pragma once
// Frames of an instance: their count and the bytes of one compressed frame.

#include "libquarncom/dcmtk/fwd.h"
#include "quarnLib/memory/Data.h"

#include <cstdint>

namespace quarncom {

/// (0028,0008) Number of Frames; 1 when absent. A count below 1 throws
/// InvalidState "Invalid NumberOfFrames" with the value; a value that is not a
/// number (or a toolkit failure) throws DcmtkLib.
std::uint64_t getNumberOfFrames(DcmDataset& dataset);

/// The bytes of frame `index` (from 0) of encapsulated Pixel Data, its fragments
/// joined in order: frame 0 starts at item 1; with one fragment per frame, frame n
/// at item n + 1; otherwise the Basic Offset Table decides. Every fragment is read
/// before the buffer is allocated, so lengths that the file does not hold fail
/// first. Throws InvalidParam "Frame index 3 is out of range for NumberOfFrames 3",
/// NotFound "Expected at least 2 items in the Pixel Data sequence, but only got"
/// with the count, and DcmtkLib for missing or unreadable Pixel Data and fragments.
quarn::memory::Data<unsigned char> extractEncapsulatedFrame(DcmDataset& dataset, const std::uint64_t index);

} // namespace quarncom
