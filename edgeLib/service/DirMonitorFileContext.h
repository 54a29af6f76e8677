#pragma once
// edge::service::DirMonitorFileContext: one file of a watched folder in flight,
// and the states it passes through (DirMonitor.h drives them).

#include "quarnLib/async/Timer.h"
#include "quarnLib/file/Path.h"
#include "quarnLib/file/Stream.h"
#include "quarnLib/string/enumNames.h"

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace edge::service {

/// The step a file's next handler run starts with.
enum class DirMonitorFileState : std::uint32_t {
    OWN = 0,    ///< open the file (no link followed) and take ownership of it
    OPEN = 1,   ///< wait until the file is complete, then check its size
    HANDLE = 2, ///< hand the open file to the service's handleFile
    REMOVE = 3, ///< delete the file that was handled, then drop the context
    REJECT = 4, ///< move the file into "rejected", then drop the context
};

/// One file in flight. `stream`, `state`, `attempts`, `handled` and the completion fields are
/// used only by the file's own timer runs, which never overlap; `timer`, `id` and
/// `retries` only under the folder's lock; `writing` by any thread.
struct DirMonitorFileContext {
    /// The file while a run has it open; closed when the run ends (no file stays
    /// open between runs, DirMonitor.h).
    quarn::file::Stream stream;
    /// The timer that runs the handler for this file on the folder's executor.
    quarn::async::Timer timer;
    DirMonitorFileState state = DirMonitorFileState::OWN;
    /// Handler runs so far, this one included.
    std::uint32_t attempts = 0;
    /// Calls of handleFile so far: the runs that only waited for the file to be
    /// complete do not count.
    std::uint32_t handled = 0;
    /// Tells this context from a later one of the same name.
    std::uint64_t id = 0;
    /// Retries scheduled so far: the exponent of the next retry delay.
    std::uint32_t retries = 0;
    /// True from a writer's change (created or written) until its close or a move
    /// to this name was reported.
    std::atomic<bool> writing{false};

    /// The file that was opened (device and inode): only that file is deleted,
    /// rejected or ignored under this context.
    dev_t device = 0;
    ino_t inode = 0;
    bool identified = false;
    /// Size and modification time last seen, and since when they have not changed.
    std::uint64_t seenSize = 0;
    std::int64_t seenMtimeNs = -1;
    std::chrono::steady_clock::time_point seenSince{};
};

} // namespace edge::service

template <>
struct quarn::string::EnumNames<edge::service::DirMonitorFileState> {
    static constexpr std::int64_t first = 0;
    static constexpr auto names = std::to_array<std::string_view>({"OWN", "OPEN", "HANDLE", "REMOVE", "REJECT"});
};
