#pragma once
// Figures of the running process, as the memory piece of log lines shows them.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/util/Size.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>

namespace quarn::plat {

struct ProcessStats {
    /// Threads of the process.
    std::uint64_t numThreads = 0;
    /// Resident memory.
    util::Size physicalMem;
    /// Virtual memory in use.
    util::Size virtualMem;
    /// Threads the library itself runs.
    std::uint64_t quarnThreads = 0;

    /// {"numThreads", "physicalMem", "virtualMem", "quarnThreads"} in this order,
    /// each an unsigned number (sizes in bytes). The order holds in this value's
    /// own text (dump); a plain nlohmann::json made from it sorts its keys.
    nlohmann::ordered_json __toJson() const;
};

/// The figures of this process: threads, resident and virtual size from
/// /proc/self/status (as ps shows them: NLWP, RSS, VSZ), and the running library
/// threads. A figure that cannot be read is 0; the result holds a value unless
/// something unexpected is thrown.
ErrorOr<ProcessStats> processStats() noexcept;

namespace internal {
/// The figures in the text of a /proc/<pid>/status file: "Threads:", and "VmRSS:"
/// and "VmSize:" in kB. Missing or unreadable figures are 0.
ProcessStats parseProcessStatus(string::StrView status) noexcept;
} // namespace internal

} // namespace quarn::plat
