#pragma once
// The nesting depth of DICOM data sets from outside, checked before the toolkit
// reads them.
//
// The toolkit reads a data set recursively: every sequence, and every item in
// it, takes another level of its call stack (so do writing, copying, searching
// and freeing the loaded object). A data set of a few hundred kilobytes can nest
// sequences tens of thousands of levels deep and overflow any thread's stack,
// which ends the whole process. checkNesting walks the element headers the way
// the toolkit's reader will, with a stack of its own, and refuses a data set that
// nests deeper than maxSequenceNesting before anything else reads it.
//
//     if (quarn::Error e = quarncom::checkNesting(fd.get())) return e;   // then load it from fd

#include "quarnLib/error/Error.h"
#include "quarnLib/file/Path.h"
#include "quarnLib/memory/View.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <cstddef>

namespace quarncom {

/// The deepest nesting of sequences accepted in a data set from outside; a
/// sequence at the top level of the data set is level 1. Real instances stay far
/// below it (structured report trees and enhanced multi-frame functional groups
/// nest a few levels to a few dozen); at this depth the toolkit's reader, writer
/// and destructor need well under a megabyte of stack, sanitizers included,
/// where the threads that read data sets have at least eight.
inline constexpr std::size_t maxSequenceNesting = 128;

/// Checks the file at `path` as the toolkit's file load reads it: the preamble,
/// the meta header (in whatever encoding it has) and the data set in the
/// transfer syntax that the meta header names or the data set's first bytes show
/// (a deflated one inflated on the way). Sequences of either VR encoding and
/// either length form count, so do those the toolkit reads as sequences (UN and,
/// outside pixel data, OB or OW of undefined length); the fragments of
/// encapsulated pixel data do not. Values are skipped unread, so the cost is that
/// of the element headers. A data set nested deeper than maxSequenceNesting is an
/// InvalidRequest error "Sequences nested deeper than 128 levels (at byte N)".
/// What the walk cannot follow, the toolkit cannot read further either: the walk
/// ends there without a finding. A file that cannot be opened passes: the load
/// that follows reports it as before. Never throws.
///
/// A check by path opens the file for itself: a load that opens it again may
/// find another file under the name. Check and load one open file instead (the
/// loads of load.h do).
quarn::Error checkNesting(const quarn::file::Path& path) noexcept;

/// The same for the file open at `descriptor`, read by position (its offset does
/// not move), whatever name it has now, or none. The system error when the
/// descriptor cannot be shared with the walk's streams (shareDescriptor). Never
/// throws.
quarn::Error checkNesting(int descriptor) noexcept;

/// The same for a data set held in memory, encoded in `syntax` (the transfer
/// syntax of the presentation context it arrived on; EXS_Unknown detects it
/// from the first bytes as the toolkit does). Never throws.
quarn::Error checkNesting(quarn::memory::View<const unsigned char> dataSet, E_TransferSyntax syntax) noexcept;

} // namespace quarncom
