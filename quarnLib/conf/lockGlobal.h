#pragma once
// The process-wide recursive lock shared by the configuration and logging.
//
// It guards the configuration field registry, the document and the override
// list, and is the lock under which records are handed to the log sinks. The same
// thread may take it any number of times; there is no time-out. The holder record
// (depth, thread id, location of the outermost acquisition) is for inspection only.

#include "quarnLib/async/internal/ExclusiveMutex.h"

#include <mutex>
#include <source_location>

namespace quarn::conf {

using GlobalMutex = async::internal::ExclusiveMutex<std::recursive_timed_mutex>;
using GlobalLock = std::unique_lock<GlobalMutex>;

/// The global lock itself (created on first use).
GlobalMutex& globalMutex() noexcept;

/// Takes the global lock for the caller; the outermost acquisition records the
/// location. The guard releases it.
GlobalLock lockGlobal(const std::source_location& location = std::source_location::current());

} // namespace quarn::conf
