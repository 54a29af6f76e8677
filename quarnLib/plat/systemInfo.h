#pragma once
// Small questions asked of the operating system: the running executable, the
// machine identifier, a one-line description of the system, the environment and
// the console size. Nothing here keeps state or takes a lock; any thread may call.

#include "quarnLib/util/Uuid.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/file/Path.h"
#include "quarnLib/string/Str.h"

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

namespace quarn::plat {

/// The full path of the running executable (the /proc/self/exe link). Failure:
/// the system's error with "Could not determine module path".
ErrorOr<file::Path> modulePath() noexcept;

/// The file name of the running executable. Failure: the system's error with
/// "Failed to call GetModuleFileName".
ErrorOr<string::Str> getBinaryName() noexcept;

/// The machine identifier of /etc/machine-id, read with the Uuid text rule (a
/// malformed content gives the all-zero identifier). A file that cannot be read
/// gives file::readAll's Error.
ErrorOr<Uuid> machineId() noexcept;

/// Every environment variable whose name and value are valid UTF-8, by name.
std::map<string::Str, string::Str> environmentVariables();

/// (columns, rows) of the terminal on standard output; (80, 100) when there is no
/// terminal; a dimension the terminal reports as 0 takes its default.
std::pair<std::uint32_t, std::uint32_t> consoleColumnsAndRows() noexcept;

/// "Linux <release> arch=<arch> distro=<PRETTY_NAME>" of this machine (the
/// operating system as the device registration reports it); when the kernel
/// release cannot be read, "Linux arch=<arch>" after a Warn record. Computed on
/// every call; never fails.
string::Str osId() noexcept;

namespace internal {

/// The description of a system with the kernel `release` (none: unknown) and the
/// content of its os-release file (none: not readable). A missing PRETTY_NAME
/// reads as "Linux".
string::Str platformText(std::optional<string::StrView> release, std::optional<string::StrView> osRelease);

/// The value of PRETTY_NAME in an os-release text (quotes and shell escapes
/// undone, control characters dropped), if the text names one.
std::optional<string::Str> prettyName(string::StrView osRelease);

/// machineId, read from another file.
ErrorOr<Uuid> machineIdFrom(const file::Path& file) noexcept;

/// The absolute path of `path` with every symbolic link resolved; the file must
/// exist. Failure: the system's error with "Failed to open" and the path.
ErrorOr<file::Path> normalizeRedirectedPath(const file::Path& path) noexcept;

} // namespace internal

} // namespace quarn::plat
