#pragma once
// Values cut short by the end of a DICOM file.
//
// The toolkit's tolerance of parsing errors (set up by quarncom::init) accepts a
// file whose last value is shorter than its length field says, and keeps the
// element at its declared length: reading or writing that value later gives
// bytes that were never in the file (uninitialised memory) and can ask for up to
// 4 GiB. findCutShortValue walks the element headers of the file, seeking past
// every value, and finds such a value, or a sequence or item that the end of the
// file leaves open, before anything reads a value.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/string/Str.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <cstdint>
#include <optional>

namespace quarncom {

/// An element of a file that the end of the file cuts short.
struct CutShortValue {
    /// The element itself (inside a sequence it is the innermost one cut short).
    DcmTagKey element;
    /// The element of the meta header or dataset that holds it (the same as
    /// `element` at the top level).
    DcmTagKey topLevel;
    /// The length its header declares, 0xFFFFFFFF for a sequence, item or pixel
    /// data of undefined length whose delimiter is missing.
    std::uint64_t length = 0;
    /// The bytes of the file behind its header.
    std::uint64_t available = 0;
    /// Where its header begins in the file.
    std::uint64_t offset = 0;

    /// "(0009,0010) declares 60000 bytes, the file holds 4" or "(0008,1115) is not
    /// closed before the end of the file", for records.
    quarn::string::Str describe() const;
};

namespace internal {

/// Walks the file open at `descriptor` (read by position, its offset not moved):
/// the meta header (explicit VR little endian, group
/// 0002, behind the 128-byte preamble and "DICM"), then, unless `metaOnly`, the
/// dataset in `datasetSyntax` (the one the toolkit detected) into every sequence
/// and item. Returns the first element whose value runs past the end of the file
/// (a partial element header included), or a container of undefined length still
/// open at the end; none for a file that holds every value it declares.
///
/// Only the headers are read (a few bytes each, through a buffer); values are
/// skipped, so the cost does not grow with their size. Structures the walk does
/// not know how to follow (a deflated dataset, an unknown VR, a tag other than
/// an item inside a sequence, sequences nested over 256 deep) end it without a
/// finding: those are left to the toolkit. Fails only when the file cannot be read (IO errors).
quarn::ErrorOr<std::optional<CutShortValue>> findCutShortValue(int descriptor, E_TransferSyntax datasetSyntax,
                                                               bool metaOnly);

} // namespace internal
} // namespace quarncom
