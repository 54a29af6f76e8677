#pragma once
// edge::service::dcm::PrivateCopy: a dropped file's bytes in a file of the
// service's own, taken through the descriptor the watched folder holds.
//
// A writer that still holds a dropped file (or opens it again) can change it at
// any time, also between a check of its bytes and the load that trusts the
// check. Once copied, every read (the SOP Instance UID, the processing, the
// upload) goes to the copy, which no one else can reach: what was checked is
// what is loaded and sent.
//
// The copies live in a folder of their own (mode 0700), each a new file of mode
// 0600 named after a fresh UUID ("<uuid>.dcm"), created exclusively without
// following a link. A copy is removed with its object; the copies a killed
// process left behind go at the next start (clearPrivateCopies).
//
//     auto copy = PrivateCopy::take(copiesDir, stream.handle());
//     if (!copy.hasValue()) return std::move(copy).error();
//     ... read copy->path() or copy->stream() ...
//                                           // removed as `copy` goes

#include "quarnLib/error/Error.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/file/Path.h"
#include "quarnLib/file/Stream.h"

namespace edge::service::dcm {

class PrivateCopy {
public:
    /// Copies the file open at `descriptor` (from its start, as long as it is
    /// now; its position stays) into a new file in `folder`, made private first
    /// (created when missing), and opens the copy for reading. The errors of
    /// making the folder, copying and opening; nothing is left behind then.
    static quarn::ErrorOr<PrivateCopy> take(const quarn::file::Path& folder, int descriptor) noexcept;

    PrivateCopy(PrivateCopy&& other) noexcept;
    PrivateCopy& operator=(PrivateCopy&& other) noexcept;
    PrivateCopy(const PrivateCopy&) = delete;
    PrivateCopy& operator=(const PrivateCopy&) = delete;
    /// Closes and removes the copy.
    ~PrivateCopy();

    const quarn::file::Path& path() const noexcept { return path_; }
    /// The copy, open for reading.
    quarn::file::Stream& stream() noexcept { return stream_; }

private:
    PrivateCopy() noexcept = default;
    void discard() noexcept;

    quarn::file::Path path_;
    quarn::file::Stream stream_;
};

/// Makes `folder` a private, empty folder of copies: whatever is in it (copies
/// of an earlier run that was stopped or killed before it could remove them) is
/// removed, a link in its place removed itself, never followed. The errors of
/// removing and making it.
quarn::Error clearPrivateCopies(const quarn::file::Path& folder) noexcept;

} // namespace edge::service::dcm
