#pragma once
// A run of one external conversion program (ffmpeg, gdcmconv): started by
// absolute path with an argument list, fed through its standard input, waited
// for. Every failure is thrown as the quarn::Error of quarn::plat::Process.

#include "quarnLib/file/Path.h"
#include "quarnLib/memory/View.h"
#include "quarnLib/plat/Process.h"
#include "quarnLib/string/Str.h"

#include <source_location>
#include <vector>

namespace quarncom::internal {

/// `path` made absolute (lexically, without looking at the disk), so that no file
/// argument of a program can read as one of its options.
quarn::file::Path absoluteArgument(const quarn::file::Path& path);

/// The arguments joined by single blanks, as the command records show them.
quarn::string::Str commandText(const std::vector<quarn::string::Str>& arguments);

class Converter {
public:
    /// Starts the program `arguments` names first (an absolute path) in the
    /// executable's folder, with the minimal environment of quarn::plat::Process.
    /// Throws "Failed to start process" with the system error.
    static Converter start(std::vector<quarn::string::Str> arguments,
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
