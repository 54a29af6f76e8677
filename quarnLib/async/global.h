#pragma once
// The process-wide default executors, the global stop and its kill cord.
//
// init registers how the default thread pool "DefThrPool", timer executor
// "DefTmrExc" and task executor "DefTskExc" are made; they are created and started
// on first use (startTask, startTimer). init also subscribes the stop handler to
// the process signal event for good:
//
// - Reload is only logged ("Reload request").
// - The first Interrupt or Quit is the global stop: stop is requested on the
//   global stop source (every bound thread's stopRequested turns true), the
//   thread "KillCord" is armed to end the process with status 1 unless deinit
//   disarms it within 10 s, and the default executors are shut down on a thread
//   of their own ("GlobalStop"), so the signal dispatcher stays free to take
//   a second signal at any time.
// - A second Interrupt or Quit ends the process at once with status 1
//   ("Fast exit initiated").
//
// deinit shuts the default executors down (if the stop did not), disarms and
// joins the kill cord and leaves the calling thread without a current Thread.

#include "quarnLib/async/Task.h"
#include "quarnLib/async/TaskExecutor.h"
#include "quarnLib/async/ThreadPool.h"
#include "quarnLib/async/Timer.h"
#include "quarnLib/async/TimerExecutor.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/plat/Signal.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/time/Duration.h"

#include <cstdint>
#include <functional>
#include <source_location>

namespace quarn::async {

/// globalInit, then the permanent subscription of the stop handler.
Error init(std::uint32_t threadCount) noexcept;
/// Registers the creation of the default executors over a pool of `threadCount`
/// threads without idle exit. Creates nothing yet.
void globalInit(std::uint32_t threadCount);
/// Shuts the default executors down (tasks, timers, pool); a second call does nothing.
void globalDeinit();
/// The last step of this layer's shutdown (see above).
void deinit() noexcept;

/// Starts a task on "DefTskExc"; InvalidState before init or after the shutdown.
ErrorOr<Task> startTask(string::Str name, std::function<void()> body,
                        const std::source_location& location = std::source_location::current()) noexcept;
/// Starts a timer on "DefTmrExc"; InvalidState before init or after the shutdown.
ErrorOr<Timer> startTimer(string::Str name, time::Duration delay, TimerExecutor::Callback callback,
                          TimerOptions options,
                          const std::source_location& location = std::source_location::current()) noexcept;

ErrorOr<std::reference_wrapper<ThreadPool>> defaultThreadPool() noexcept;
ErrorOr<std::reference_wrapper<TimerExecutor>> defaultTimerExecutor() noexcept;
ErrorOr<std::reference_wrapper<TaskExecutor>> defaultTaskExecutor() noexcept;

/// How long the kill cord waits for the orderly shutdown: 10 s.
inline constexpr time::Duration killCordDelay = time::Duration(std::chrono::seconds(10));

namespace internal {
/// The stop handler subscribed to the process signal event.
void onSignal(plat::Signal signal);

/// Subscribes a handler to the process signal event (plat/signals.h) for good.
using SignalSubscription = void (*)(void (*handler)(plat::Signal));
/// Installs how init subscribes onSignal: the platform layer does so when it is
/// linked. Without it init subscribes nothing.
void setSignalSubscription(SignalSubscription subscription) noexcept;
} // namespace internal

} // namespace quarn::async
