#pragma once
// The processing attempt record of the DICOM listener: how many processing
// attempts of one received instance began in this or an earlier run and never
// ended. An attempt that ends the process (a converter crash, an out-of-memory
// kill) leaves its count behind; the start-up scan reads it, and an instance
// whose processing ended the process twice is uploaded as received instead of
// being processed again.
//
// On disk: one file per instance in "attempts" below the listener's folder,
// named after the instance's file with ".attempts" appended
// ("attempts/<stem>.dcm.attempts"), holding the count as decimal text and a line
// feed ("1\n"). The folder is not one the start-up scan queues from, so a record
// is never mistaken for an instance. The count is written whole (a new file,
// flushed, renamed over the old one, the folder flushed) before the attempt's
// work starts, so it survives a kill or a power loss at any point.
//
//     AttemptRecord record(attemptsDir, request.path);
//     if (quarn::Error e = record.begin()) return e;  // durable before any work
//     ... process ...
//     record.end();                                     // this attempt ended
//     ...
//     record.remove();                                  // the instance left processing

#include "quarnLib/error/Error.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/file/Path.h"

#include <cstdint>

namespace edge::service::dcm {

/// Unfinished processing attempts after which an instance is no longer processed.
inline constexpr std::uint64_t kProcessingAttemptsThatEndedTheProcess = 2;

class AttemptRecord {
public:
    /// The record of the instance file `instance`, kept in the folder `attemptsDir`.
    AttemptRecord(const quarn::file::Path& attemptsDir, const quarn::file::Path& instance);

    /// The record's own path.
    const quarn::file::Path& path() const noexcept { return path_; }

    /// The number of attempts that began and did not end: 0 without a record; an
    /// error when the record cannot be read or does not hold a count.
    quarn::ErrorOr<std::uint64_t> unfinished() const noexcept;

    /// Counts one more unfinished attempt, durably, before the attempt's work. An
    /// error (nothing may be processed then) when the record cannot be read or written.
    quarn::Error begin() noexcept;

    /// The attempt counted by the last begin ended without ending the process: the
    /// count goes back to what it was before it (the record goes at 0). Not flushed:
    /// a count lost to a power loss errs on the side of processing less.
    void end() noexcept;

    /// The instance left processing: its record goes (nothing when there is none).
    void remove() noexcept;

private:
    quarn::file::Path path_;
    std::uint64_t before_ = 0;
};

} // namespace edge::service::dcm
