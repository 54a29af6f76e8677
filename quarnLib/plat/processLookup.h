#pragma once
// Finding and ending the processes that run a given executable.
//
// A process runs an executable when its /proc/<pid>/exe link names exactly the
// executable's resolved path (byte for byte), or names it with the kernel's
// " (deleted)" mark while the image it runs has no name left: a process still
// running a binary that was since replaced or removed is found. Processes whose
// link cannot be read (other accounts, zombies) are skipped.
//
// Any thread may call these; they keep no state.

#include "quarnLib/error/Error.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/file/Path.h"

#include <cstdint>
#include <vector>

namespace quarn::plat {

/// The ids of the processes that run `executable`, in ascending order; with
/// `excludeSelf` the calling process is left out. No process is an empty vector.
/// The executable must exist (internal::normalizeRedirectedPath's Error); an
/// unreadable /proc gives the system's error with "Failed to create process snapshot".
ErrorOr<std::vector<std::uint32_t>> findProcess(const file::Path& executable, bool excludeSelf) noexcept;

/// Kills (SIGKILL) every process that findProcess finds for `executable`, never
/// the calling process. Each process is held by a pidfd and checked once more
/// before the signal, so that an id reused in between by another program is left
/// alone; a process that ended meanwhile counts as killed. Every process is
/// attempted; the result is the Error of the last one that failed.
Error killProcess(const file::Path& executable) noexcept;

/// Kills (SIGKILL) the process `id`. Failures: the system's error with "Failed to
/// open process" and the id (no such process), or "Failed to kill process" and the id.
Error killProcess(std::uint32_t id) noexcept;

} // namespace quarn::plat
