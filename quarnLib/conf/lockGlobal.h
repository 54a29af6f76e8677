#pragma once
// The process-wide recursive lock shared by the configuration and logging.

#include <mutex>
#include <source_location>

namespace quarn::conf {

using GlobalLock = std::unique_lock<std::recursive_mutex>;

/// Takes the global lock for the caller; the guard releases it.
GlobalLock lockGlobal(const std::source_location& location = std::source_location::current());

} // namespace quarn::conf
