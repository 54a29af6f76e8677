#pragma once
// The nesting depth of DICOM data sets from outside, checked before the toolkit
// reads them.
//
// The toolkit reads a data set recursively: every sequence, and every item in
// it, takes another level of its call stack (so do writing, copying, searching
// and freeing the loaded object). A data set of a few hundred kilobytes can nest
// sequences tens of thousands of levels deep and overflow any thread's stack,
// which ends the whole process. checkNesting walks the element headers with a
// stack of its own and refuses a data set that nests deeper than
// maxSequenceNesting before anything else reads it. It counts every place where
// the toolkit might go a level deeper, not only those where it will, so that no
// reading of the toolkit's goes deeper than the walk saw:
//   - every element of undefined length, whatever its tag and VR, but
//     encapsulated pixel data (as the toolkit itself decides: its fragments never
//     nest);
//   - in Implicit VR, and for UN in Explicit VR, every value of defined length
//     that begins with an item or delimiter tag, whatever its tag or private
//     creator; where its reading as a sequence ends elsewhere than the value, the
//     walk follows both readings from there (at most 16 readings in all);
//   - the data set in the transfer syntax that the meta header names (read whole,
//     its padding dropped by the toolkit's own UID element) and in the one its
//     first bytes show.
// A file meta header holding a sequence is refused too: none has one, and the
// toolkit's writer takes time that doubles with each level of one there.
//
// The walk also bounds what would make the toolkit's reading of a data set grow
// with the square of its size: the private creators of a data set or item,
// which the toolkit keeps in a list searched from the front for every private
// element; the steps of the toolkit's sorted insert, which places each element
// by walking back from the end of its data set's or item's list past every
// element of a higher tag; and the private creators copied into the elements
// of their blocks, each private element holding a copy of its creator's name.
// It bounds the toolkit's objects as well, one for each element, item and
// fragment, a few hundred bytes each: they grow with the bytes (each takes at
// least 8 of them), but a data set of many empty elements or items makes
// millions of them.
// Its own cost is linear in the bytes it reads: the readings share what they
// met before they parted, a private element finds its creator in constant time,
// and the walk places the tags of a data set or item in a sorted list of its
// own by walking back as the toolkit does, in the steps it counts.
//
// The walk refuses as well the values that the toolkit would hold whole in
// memory beyond what the bytes received justify:
//   - a deflated data set that inflates past maxInflatedDataSetBytes: the toolkit
//     keeps every value of one in memory (values behind a compression filter
//     cannot stay in the file), and a megabyte of deflated zeros inflates to a
//     gigabyte. The walk counts the inflated bytes and stops at the first value
//     that would end beyond the bound, before inflating it;
//   - a private creator (an element (gggg,0010-00FF) of odd group that the
//     toolkit makes a string of) longer than the bytes that follow it: the
//     toolkit's cache of creators makes a value field of the declared length
//     before it finds the bytes missing. One that is all there, whatever its
//     length (old data of odd groups without creators, as ACR-NEMA wrote it),
//     costs the toolkit its own bytes, and a copy of its name for each element
//     of its block (counted as above); the walk holds no more than 512 bytes of
//     it and reads the rest in chunks only where it decides the creator's name
//     or its length. Past the end of a meta header, the
//     walk of the whole file in the header's encoding leaves them to the walks
//     of the data set in the encodings the toolkit may read it in (the rest of
//     the file read in the header's own is mostly other bytes than elements).
//
//     if (quarn::Error e = quarncom::checkNesting(fd.get())) return e;   // then load it from fd

#include "quarnLib/error/Error.h"
#include "quarnLib/file/Path.h"
#include "quarnLib/memory/View.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <cstddef>
#include <cstdint>

namespace quarncom {

/// The deepest nesting of sequences accepted in a data set from outside; a
/// sequence at the top level of the data set is level 1. Real instances stay far
/// below it (structured report trees and enhanced multi-frame functional groups
/// nest a few levels to a few dozen); at this depth the toolkit's reader, writer
/// and destructor need well under a megabyte of stack, sanitizers included,
/// where the threads that read data sets have at least eight.
inline constexpr std::size_t maxSequenceNesting = 128;

/// The most private creator elements ((gggg,0010) to (gggg,00FF) of an odd
/// group, whatever their value) accepted in one data set or item. Real instances
/// hold a few dozen; at this bound the toolkit's search of its creators for each
/// private element stays a bounded cost per element. The program's own creator
/// ("SOLVANE_PRIVATE" in group 0035, which processing adds) is not counted, once
/// per data set or item: what the program writes passes its own check.
inline constexpr std::size_t maxPrivateCreators = 256;

/// The steps the toolkit's sorted inserts may walk in one data set, all its
/// items together, per element read so far, on top of insertStepsAllowance. The
/// insert (DcmItem::insert) walks back from the end of the elements of its data
/// set or item read so far past every one of a higher tag, and stops at a lower
/// one, after which it places the element, or at an equal one, a duplicate it
/// drops. Elements in order cost nothing; behind one element misplaced at the
/// front, or in a vendor's block written after the pixel data, a step each;
/// descending tags the square of their number, which the budget refuses once
/// the steps so far pass it, at the element whose insert passes it. A step
/// costs the toolkit a few nanoseconds; at this budget the inserts cost its
/// reading a bounded time per element.
inline constexpr std::size_t maxInsertStepsPerElement = 64;

/// The steps the toolkit's sorted inserts may walk in one data set whatever its
/// number of elements, beside maxInsertStepsPerElement: about 20 ms of the
/// toolkit's time, so that a block of a few thousand elements may come after
/// as many higher ones.
inline constexpr std::size_t insertStepsAllowance = 4u * 1024 * 1024;

/// What the toolkit's objects of one element, item or fragment hold in memory
/// beside its value: the object, its tag and the list node that holds it,
/// measured at 190 to 256 bytes on this toolkit (an item, with its list and its
/// cache of private creators, the most).
inline constexpr std::uint64_t toolkitBytesPerObject = 256;

/// The most elements, items and fragments the toolkit may make of one data
/// set, all its items together: at toolkitBytesPerObject each, 1 GiB. Each
/// takes at least 8 bytes of the data, so that they hold at most 32 bytes per
/// byte, a cost that grows no faster than the data; real data sets stay far
/// below the count (a structured report of 60,000 content items makes some
/// 750,000, a sequence of 1,000 items of 1,000 elements a million). The data
/// set is refused at the element, item or fragment beyond it.
inline constexpr std::uint64_t maxToolkitObjects = 4u * 1024 * 1024;

/// The most bytes the toolkit's load of a data set may hold for its private
/// creators beside the values, per byte of the data (the file, the data in
/// memory, or the inflated data set read so far), on top of
/// heldBytesAllowance: the copy of its private creator's name that the toolkit
/// gives each private element (gggg,xxyy) of a block whose creator (gggg,00xx)
/// it holds, so that a long creator costs its length times the elements of its
/// block, and the entry of each creator in its cache (toolkitBytesPerObject and
/// its name). With the values themselves and at most maxToolkitObjects
/// objects, the load holds at most 8 bytes per byte, toolkitBytesPerObject per
/// object and 64 MiB. The data set is refused at the element or creator that
/// passes it; a creator with no elements in its block costs its own bytes
/// only.
inline constexpr std::uint64_t maxHeldBytesPerByte = 7;

/// The bytes the private creators may hold whatever the data set's size,
/// beside maxHeldBytesPerByte: 56 MiB, so that creators of the usual 64
/// characters or less may name many thousand elements in a small data set.
inline constexpr std::uint64_t heldBytesAllowance = 56u * 1024 * 1024;

/// The most bytes a deflated data set may inflate to, counted from its start;
/// 256 MiB. The toolkit holds all of it in memory for as long as the data set is
/// loaded; the data sets loaded at one time, in every thread that loads one (the
/// listener's processing threads and its associations, the watched folder's, the
/// routings), hold at most maxInflatedBytesHeld together (inflated.h).
/// Deflate serves structured reports, waveforms and other data without pixel
/// compression; image data large enough to come near the bound travels in a
/// syntax that compresses its pixels, which the bound does not touch.
inline constexpr std::size_t maxInflatedDataSetBytes = 256u * 1024 * 1024;

/// Checks the file at `path` as the toolkit's file load may read it: the
/// preamble, the meta header (in whatever encoding it has) and the data set in
/// every transfer syntax that the meta header names and in the one the data set's
/// first bytes show (a deflated one inflated on the way). Values are skipped
/// unread but for the first bytes of those that may be sequences, private
/// creators (the rest of a long one read in chunks only where it decides the
/// creator's name) and transfer syntax UIDs, so the cost is that of the element
/// headers.
/// InvalidRequest errors: "Sequences nested deeper than 128 levels (at byte N)",
/// "File meta header holds a sequence (at byte N)", "Data set readable in more
/// than 16 ways (at byte N)", "More than 256 private creators in a data set or
/// item (at byte N)", "Elements out of order would cost the toolkit's sorted
/// insert more than 4194304 steps and 64 per element in a data set (at byte
/// N)", "More than 4194304 elements, items and fragments in a data set (at
/// byte N)", "The private creators the toolkit copies into the elements of
/// their blocks would hold more than 58720256 bytes and 7 per byte of the data
/// (at byte N)" (N where the element, item or fragment beyond the bound
/// begins; the meta header and the data set behind it count apart, as the
/// toolkit reads them into two items; the bytes of the data count from the
/// start of the file, or of the data in memory),
/// "Deflated data set inflates past 256 MiB (at byte N)", "Private
/// creator runs past the end of the data (at byte N)"; N counts from the start
/// of the file, a deflated data set's bytes as inflated. Where a reading of the
/// toolkit's fails as a whole, it cannot go deeper either: that reading ends
/// there without a finding. A file that cannot be opened passes: the load that
/// follows reports it as before. Never throws.
///
/// A check by path opens the file for itself: a load that opens it again may
/// find another file under the name. Check and load one open file instead (the
/// loads of load.h do).
quarn::Error checkNesting(const quarn::file::Path& path) noexcept;

/// The same for the file open at `descriptor`, read by position (its offset does
/// not move), whatever name it has now, or none. The system error when the
/// descriptor cannot be shared with the walk's streams (shareDescriptor). With
/// `inflatedBytes`, a file that passes sets it to the most bytes that its data
/// set reaches inflated, from its start to the furthest end of a value it
/// declares, in any deflated transfer syntax walked: what the toolkit holds in
/// memory when it loads it (inflated.h); 0 where none is deflated. Never throws.
quarn::Error checkNesting(int descriptor, std::uint64_t* inflatedBytes = nullptr) noexcept;

/// The same for a data set held in memory, encoded in `syntax` (the transfer
/// syntax of the presentation context it arrived on; EXS_Unknown detects it
/// from the first bytes as the toolkit does). The toolkit reads every value of
/// such a data set into memory at the length it declares, so a value (other
/// than a sequence) that runs past the end of the data is refused too:
/// InvalidRequest "Value runs past the end of the data (at byte N)". Never
/// throws.
quarn::Error checkNesting(quarn::memory::View<const unsigned char> dataSet, E_TransferSyntax syntax) noexcept;

} // namespace quarncom
