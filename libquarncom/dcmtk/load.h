#pragma once
// Loading DICOM files through the toolkit, and the SOP Instance UID of a file.

#include "libquarncom/dcmtk/cutShort.h"
#include "libquarncom/dcmtk/fwd.h"
#include "libquarncom/dcmtk/inflated.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/file/Path.h"
#include "quarnLib/string/Str.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <cstddef>
#include <memory>
#include <optional>

namespace quarncom {

/// A file loaded through the toolkit, held once. The toolkit's DcmFileFormat
/// has a copy constructor but no move constructor, so that every return or move
/// of one clones all its values (hundreds of megabytes of a deflated data set):
/// a loaded file stays in one object on the heap, and this handle to it moves.
/// It holds as well the share of the inflated budget (inflated.h) that the
/// file's deflated data set takes, given back when the file goes.
class LoadedFile {
public:
    /// An empty file, as DcmFileFormat() is, holding no share.
    LoadedFile();
    LoadedFile(std::unique_ptr<DcmFileFormat> file, InflatedBudget::Share share) noexcept;
    LoadedFile(LoadedFile&& other) noexcept = default;
    /// The file held before goes first, then its share.
    LoadedFile& operator=(LoadedFile&& other) noexcept;
    ~LoadedFile();

    /// The file; none after the handle was moved from.
    DcmFileFormat& operator*() const noexcept { return *file_; }
    DcmFileFormat* operator->() const noexcept { return file_.get(); }

    /// The inflated bytes the file holds from the budget (0 where it is not
    /// deflated).
    std::size_t inflatedBytes() const noexcept { return share_.bytes(); }

private:
    // The share is given back after the file has gone (members end in reverse).
    InflatedBudget::Share share_;
    std::unique_ptr<DcmFileFormat> file_;
};

/// A loaded file and what the check for values cut short found in it.
struct CheckedFile {
    LoadedFile file;
    /// The first value (or sequence, item) that the end of the file cuts short;
    /// the top-level element holding it is not in `file`.
    std::optional<CutShortValue> cutShort;
};

// Every load here opens the file once and reads everything through that open
// file (descriptorStream.h): the nesting check first (checkNesting), so that a
// file whose sequences nest deeper than maxSequenceNesting is refused with its
// error before the toolkit reads any of it, then the load, the walk for values
// cut short, and every value left in the file, read when it is first used, also
// after the name was removed or given to another file.
//
// Each load, from the check to the walk, is one LoadLogScope (loadLog.h): the
// log adapter tells the toolkit's events of one load from those of another.
//
// A deflated data set takes its inflated size (as the check found it) from the
// process's inflated budget before the toolkit inflates it, and holds it for as
// long as the loaded file lives (for the UID's read, while it runs). A load that
// does not fit waits its turn, or fails with the budget's ENOMEM where `ifFull`
// says IfBudgetFull::Fail (a condition of the system: error::isSystemFailure).

/// Loads the file at `path` as loadFile describes, then walks its element headers
/// (internal::findCutShortValue). A file whose end cuts a value short loads only
/// through the toolkit's tolerance of parsing errors, which keeps such an element
/// at its declared length: reading it later would give bytes that are not in the
/// file, and ask for as much memory as the length field says. The top-level
/// element holding it (usually the last one) is therefore taken out of the loaded
/// object, so that nothing read from it comes from beyond the file, and the
/// finding is returned beside it. A failed load, or a file that cannot be read
/// for the walk, is the Error. Never throws.
quarn::ErrorOr<CheckedFile> loadFileChecked(const quarn::file::Path& path,
                                            IfBudgetFull ifFull = IfBudgetFull::Wait) noexcept;

/// Loads the file at `path` (meta header and dataset; a file without a meta header
/// is accepted too), detecting its transfer syntax. Values over 4096 bytes stay in
/// the file until first used, so pixel data is not read by the load; the loaded
/// object keeps the file open for them. An element cut short by the end of the
/// file is left out (loadFileChecked). A failed load is its DcmtkLib Error, e.g.
/// "0001:0012 No such file or directory" for a missing file (as the toolkit's own
/// file streams say it). Never throws.
quarn::ErrorOr<LoadedFile> loadFile(const quarn::file::Path& path, IfBudgetFull ifFull = IfBudgetFull::Wait) noexcept;

/// The SOP Instance UID of the file at `path`: (0002,0003) of its meta header
/// when that loads whole and holds it, read without the dataset; otherwise the
/// file is loaded with values over 256 bytes left in it, an element cut short by
/// the end of the file left out, and (0008,0018) of its dataset is taken. A UID
/// value over 256 bytes is never read (a UID has at most 64): the meta header's is
/// passed over, the dataset's fails. So the cost stays that of a few element
/// headers whatever the file declares. Only the full load and the dataset read
/// can fail (DcmtkLib, NotFound "tag not found", or InvalidParam "SOP Instance UID
/// longer than 256 bytes"), or the system (the read's errno, ENOMEM when the
/// toolkit ran out of memory, in the system category: error::isSystemFailure),
/// which says nothing about the file; the full load waits for the inflated
/// budget. Never throws.
///
/// The value is the one stored in the file (storedUID), not the toolkit's
/// corrected form: the toolkit removes white space anywhere in a UID when it is
/// read, so that "1.2.3\r\n4" would read as "1.2.34", another instance's UID.
quarn::ErrorOr<quarn::string::Str> getSOPInstanceUID(const quarn::file::Path& path) noexcept;

/// As above, for the file open at `descriptor`: whatever name it has now, or
/// none, the file read is the one open, by position (its offset does not move).
/// The system error when the descriptor cannot be shared (shareDescriptor).
quarn::ErrorOr<quarn::string::Str> getSOPInstanceUID(int descriptor) noexcept;

/// A UID value as its bytes are stored, less its padding: trailing NUL bytes
/// (the padding of the UI representation) and then one trailing blank (the
/// padding some writers use instead). Every other byte stays, white space and
/// control characters included, for the caller's check.
quarn::string::Str storedUID(quarn::string::StrView stored);

/// The value of the element `key` of `item` as stored (storedUID), read before
/// the toolkit corrects it: empty when the item has no such element, InvalidParam
/// "<name> longer than 256 bytes" (the value is not read) or the toolkit's error.
/// Call it before anything else reads the element: the toolkit corrects the
/// value in place at the first read. Never throws.
quarn::ErrorOr<std::optional<quarn::string::Str>> getStoredUID(DcmItem& item, const DcmTagKey& key) noexcept;

/// The SOP Instance UID of a loaded file: (0002,0003) of its meta header when it
/// has one that holds it, else (0008,0018) of its dataset. Never throws.
quarn::ErrorOr<quarn::string::Str> getSOPInstanceUID(DcmFileFormat& file) noexcept;

} // namespace quarncom
