#pragma once
// Process signals and the "Signal Dispatcher".
//
// The program reacts to outside requests to stop or reload through one
// process-wide event of Signal values, signalEvent(). init takes the process
// signals over (see internal/SignalReceiver.h): a receiver thread turns each one
// into a Signal, appends it to a queue and wakes the thread "Signal Dispatcher",
// which raises signalEvent with the values one at a time, in arrival order. No
// subscriber code runs on the receiving side, and the queue's lock is not held
// while subscribers run, so a signal that arrives during a long dispatch is
// queued at once and dispatched next.
//
//   SIGINT  -> Interrupt
//   SIGQUIT -> Reload
//   SIGTERM -> Quit
//   SIGHUP  -> Quit, or Reload once setHangupIsReload(true) was called
//
// SIGPIPE is ignored while the signals are taken over; other signals are left
// alone. The dispatcher has a stop source of its own: the global stop does not
// end it, so a second interrupt still reaches the subscribers.

#include "quarnLib/error/Error.h"
#include "quarnLib/event/Event.h"
#include "quarnLib/plat/Signal.h"
#include "quarnLib/time/Duration.h"

#include <cstddef>

namespace quarn::plat {

/// The process-wide signal event (exists from static initialisation on).
event::Event<Signal>& signalEvent() noexcept;

/// Takes the signals over and starts "Signal Dispatcher"; returns that start's
/// Error (code ThreadAlreadyStarted when the dispatcher runs already). Must run
/// on the main thread before any other thread starts: the signals are blocked
/// in the calling thread and only threads created later inherit that.
Error init() noexcept;

/// Ends the dispatcher (values still queued are never raised) and joins it,
/// then gives the signals back: the receiver stops, signals still pending are
/// dropped, the SIGPIPE action is restored and, when called on the thread that
/// called init, so is that thread's signal mask. Errors of the stop and join are
/// discarded.
void deinitSignals() noexcept;

/// The body of "Signal Dispatcher".
void signalDispatcherLoop();

/// Whether SIGHUP means Reload (a daemon has no terminal to hang up) or Quit.
void setHangupIsReload(bool reload) noexcept;

namespace internal {
/// Waits until at least `count` values are queued for the dispatcher, or the
/// timeout has passed (for the lock and again for the values); returns whether they are.
bool waitForPendingSignals(std::size_t count, time::Duration timeout);
} // namespace internal

} // namespace quarn::plat
