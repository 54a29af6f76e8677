#pragma once
// The stop requests that a blocking wait on descriptors watches.
//
// A wait in poll(2) (a child process, a socket) ends when the calling thread is
// asked to stop: its current stop token, its Thread's own token or the global
// stop. It puts a StopWake bound by bindCurrentStops beside its descriptors and
// asks currentStopWanted when the poll returns:
//
//   async::StopWake wake;
//   const bool wakes = async::bindCurrentStops(wake);
//   pollfd p[2] = {{fd, POLLIN, 0}, {wakes ? wake.fd() : -1, POLLIN, 0}};
//   ...
//   if (async::currentStopWanted()) return cancelled;
//
// Both also serve threads that the library did not start: there only the global
// stop counts.

#include "quarnLib/async/StopWake.h"
#include "quarnLib/time/Duration.h"

namespace quarn::async {

/// Whether the calling thread was asked to stop: stopRequested() on a thread the
/// library knows, the global stop on any other.
bool currentStopWanted() noexcept;

/// Binds `wake` to every stop that currentStopWanted() reports. False when one
/// could not be bound (the wait must then look at currentStopWanted() in slices).
bool bindCurrentStops(StopWake& wake) noexcept;

/// Waits `duration` on the steady clock unless a stop that currentStopWanted()
/// reports comes first, which ends the wait at once. Returns whether a stop was
/// wanted by the end. Zero or less only asks.
bool sleepUnlessStopped(time::Duration duration) noexcept;

} // namespace quarn::async
