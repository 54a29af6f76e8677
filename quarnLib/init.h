#pragma once
// The library's start-up and teardown.
//
// init brings up, in this order: the crash reports of fatal signals, with an
// alternate signal stack for the calling thread and for every thread the library
// starts from then on (plat::initCrashSignals), logging (log::init), the default
// executors and the stop handler (async::init with 5 pool threads; the executors
// are created on first use), the process signals and "Signal Dispatcher"
// (plat::init) and the sockets layer (net::init). It returns the first failure, or any standard
// exception a step throws, as an Error; the steps before it stay in effect and
// deinit undoes them. Call it first thing on the main thread, before any other
// thread starts (the process signals are blocked for every thread started after it).
//
// deinit undoes the steps in reverse order: sockets, signals (the dispatcher is
// stopped and joined), asynchronous execution (executors shut down, kill cord
// disarmed; the calling thread is left without a current Thread), logging, the
// fatal-signal handlers.

#include "quarnLib/error/Error.h"

namespace quarn {

Error init() noexcept;
void deinit() noexcept;

} // namespace quarn
