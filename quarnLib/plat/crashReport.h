#pragma once
// Crash reports: where they go and how they are written.
//
// A crash report is a text file (mode 0600) that the fatal-error exit writes into
// the crash-report folder when one is set: what failed, the failing thread, the
// threads of the process and the stack. It holds no memory image, no environment
// and no command line. The newest reports of the program are kept, older ones removed.

#include "quarnLib/error/Error.h"
#include "quarnLib/file/Path.h"
#include "quarnLib/string/Str.h"

#include <cstddef>

namespace quarn::plat {

/// How many reports of one program the folder keeps.
inline constexpr std::size_t keptCrashReports = 10;

/// Makes `folder` (with its parents) the crash-report folder of the program whose
/// executable's file name is `binaryName`, removes all but the newest reports of
/// that program there and logs the setting at Info. The first failure is returned
/// and leaves the setting as it was.
Error enableCrashReporting(string::StrView binaryName, const file::Path& folder) noexcept;

/// Stops writing crash reports (reports already written stay) and logs it at Info.
Error disableCrashReporting(string::StrView binaryName) noexcept;

/// Writes a crash report about `message` (the fatal text, stack included) for the
/// calling thread into the crash-report folder, then removes all but the newest
/// reports. Without a folder nothing is written and the result is a success value.
Error writeCrashReport(string::StrView message) noexcept;

/// writeCrashReport for a fatal signal, where the failing code may hold any lock,
/// the logging lock among them: the report is written and the folder pruned without
/// taking one and without writing a record (its own failures write none either).
/// Only then is "Creating crash report at path" logged, and only when the logging
/// lock is free; while another thread or the calling one holds it, the record is
/// left out. The folder is read without a lock, whatever the setters do meanwhile.
Error writeSignalCrashReport(string::StrView message) noexcept;

namespace internal {

/// The crash-report folder; empty when reports are off.
file::Path dumpFolder();

/// The report file for a crash now: "<binary>-<seconds since 1970, 8+ hex digits>.crash"
/// in the crash-report folder; empty when reports are off.
file::Path crashReportPath();

/// The report's text: program, process, time (UTC), failing thread, the threads of
/// the process, then `message`.
string::Str crashReportText(string::StrView message);

} // namespace internal
} // namespace quarn::plat
