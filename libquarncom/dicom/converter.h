#pragma once
// A run of one external conversion program (ffmpeg, gdcmconv): started by
// absolute path with an argument list, fed through its standard input, waited
// for. Every failure is thrown as the quarn::Error of quarn::plat::Process.

#include "quarnLib/file/Path.h"
#include "quarnLib/memory/View.h"
#include "quarnLib/plat/Process.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/time/Duration.h"

#include <cstdint>
#include <source_location>
#include <vector>

class DcmDataset;

namespace quarncom::internal {

/// How long a converter may run on an instance: `base`, plus 100 ms per frame,
/// plus 1 s per MiB (started) of the instance's pixel data as stored
/// uncompressed (frames x Rows x Columns x Samples per Pixel x bytes per sample,
/// whatever the transfer syntax). At most 24 hours. Generous on purpose: the
/// deadline is there to end a converter that hangs, not to hurry one that works.
quarn::time::Duration converterTimeLimit(quarn::time::Duration base, std::uint64_t frames,
                                         std::uint64_t pixelBytes) noexcept;

/// The same over the attributes of `dataset` (Number of Frames, Rows, Columns,
/// Samples per Pixel, Bits Allocated; absent or unreadable ones count as 1
/// frame, 0 rows and columns, 1 sample, 8 bits). Never throws.
quarn::time::Duration converterTimeLimit(DcmDataset& dataset, quarn::time::Duration base) noexcept;

/// `path` made absolute (lexically, without looking at the disk), so that no file
/// argument of a program can read as one of its options.
quarn::file::Path absoluteArgument(const quarn::file::Path& path);

/// The arguments joined by single blanks, as the command records show them.
quarn::string::Str commandText(const std::vector<quarn::string::Str>& arguments);

class Converter {
public:
    /// Starts the program `arguments` names first (an absolute path) in the
    /// executable's folder, with the minimal environment of quarn::plat::Process,
    /// and gives it `timeLimit` from now to be done: feeding and waiting past it
    /// stop the program (SIGTERM, then SIGKILL after the grace period) and throw
    /// Timeout. Throws "Failed to start process" with the system error.
    static Converter start(std::vector<quarn::string::Str> arguments, quarn::time::Duration timeLimit,
                           std::source_location location = std::source_location::current());

    /// Writes all of `bytes` to the program's standard input. When the write
    /// fails because the program has ended (it refused its input), the Error of
    /// its exit status (ProcessWait) is thrown rather than the broken pipe, so
    /// that the caller learns why; otherwise the write's Error.
    void feed(quarn::memory::View<const unsigned char> bytes);

    /// Closes the standard input and waits for the end, watching the calling
    /// thread's stop (a stop kills the program: StopRequested). Throws ProcessWait
    /// for a non-zero exit status.
    void finish();

private:
    explicit Converter(quarn::plat::Process process) : process_(std::move(process)) {}

    quarn::plat::Process process_; // its destructor stops a program still running
};

} // namespace quarncom::internal
