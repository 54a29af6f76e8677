#pragma once
// Names and housekeeping of rotated log files.
//
// A log file "<folder>/<stem>.<ext>" opened at time T is rotated to
// "<folder>/<stem>-YYYY-MM-DD-HHMMSS.log" (T in UTC, whole seconds). When that
// name is taken already (two rotations within one second) the file gets the
// first free name "<stem>-YYYY-MM-DD-HHMMSS-1.log", "-2", and so on: a rotation
// never replaces a file. Pruning looks only at names of that form with the same
// stem, so other files of the folder are never touched.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/log/Sink.h"
#include "quarnLib/string/Str.h"

#include <cstddef>
#include <filesystem>
#include <source_location>

namespace quarn::log::sink {

/// The file name without its last extension ("Ferrow" of "Ferrow.log"; ".hidden"
/// and "." keep their whole text).
string::Str logStem(const std::filesystem::path& logFile);

/// The rotated name of `logFile` opened at `openedAt`; `suffix` 0 means none.
std::filesystem::path rotatedPath(const std::filesystem::path& logFile, const TimeStamp& openedAt,
                                  unsigned suffix = 0);

/// Whether `fileName` is a rotated name of the log with the given stem.
bool isRotatedName(string::StrView stem, string::StrView fileName) noexcept;

/// Renames `logFile` to its first free rotated name and returns that name.
/// Never replaces an existing file ("Failed to rename" when no name is free or
/// the system refuses).
ErrorOr<std::filesystem::path> moveToRotatedName(const std::filesystem::path& logFile, const TimeStamp& openedAt,
                                                 const std::source_location& location = std::source_location::current()) noexcept;

/// Deletes the rotated files of `logFile` beyond the `keep` newest (by last
/// write time, then by name), leaving `spare` alone whatever its age. Goes on
/// after a failed delete and returns the first failure ("Failed to list",
/// "Failed to remove").
Error pruneRotated(const std::filesystem::path& logFile, const std::filesystem::path& spare, std::size_t keep,
                   const std::source_location& location = std::source_location::current()) noexcept;

} // namespace quarn::log::sink
