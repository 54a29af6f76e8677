#pragma once
// The name of the calling thread, as log lines show it.
//
// Each thread has its own record: the name it was given and a stack of names
// pushed for a stretch of work ("the pool thread now runs job X"). The most
// recently pushed name is the current one; with none pushed it is the thread's
// own name. A thread that was never named and has nothing pushed is "Unknown".
//
// A thread started by quarn::async::Thread is also bound to that Thread for the
// time its body runs: the Thread's name is then the thread's own name, and the
// stop queries below answer for the Thread.
//
// Stop scopes: work run on a borrowed thread (a pool slot running a task or a
// timer call) pushes a scope with its own stop token and name. Inside it the
// current stop token is the work's and the current name the work's name. A
// pushed name (pushThreadName) keeps the token that was current.

#include "quarnLib/string/Str.h"
#include "quarnLib/time/Duration.h"
#include "quarnLib/util/Scope.h"

#include <optional>
#include <source_location>
#include <stop_token>

namespace quarn::async {

class Thread;

/// The calling thread's current name, or "Unknown" for a thread without one.
string::Str currentThreadName();

/// Gives the calling thread its own name (the name shown when nothing is pushed).
void setCurrentThreadName(string::Str name);

/// Makes `name` the calling thread's current name until the returned scope ends;
/// the current stop token stays as it is. Also allowed on a thread without a
/// current Thread (only the name is kept). Scopes may end in any order: each
/// removes exactly its own entry. The scope acts on the thread that ends it, so
/// it is meant to end on the thread that pushed.
Scope<> pushThreadName(string::Str name);

/// Makes `token` the calling thread's current stop token and `name` its current
/// name until the returned scope ends. Fatal on an unbound thread.
Scope<> pushStopScope(std::stop_token token, string::Str name,
                      const std::source_location& at = std::source_location::current());

/// The token of the innermost stop scope, else of the calling thread's Thread.
/// The global stop is not part of it. Fatal on an unbound thread.
std::stop_token currentStopToken(const std::source_location& at = std::source_location::current()) noexcept;

namespace internal {
/// Leaves the process-wide stop out of stopRequested.
struct IgnoreGlobalStop {};
} // namespace internal

/// Whether stop was requested on the innermost stop scope's token, on the calling
/// thread's Thread, or (unless ignored) globally (globalStopSource). Outer scopes
/// are not consulted. Fatal on an unbound thread.
bool stopRequested(std::optional<internal::IgnoreGlobalStop> ignore = std::nullopt,
                   const std::source_location& at = std::source_location::current()) noexcept;

/// Blocks the calling thread for `duration` on the steady clock; stop requests do
/// not shorten it. Zero or less returns at once.
void sleepFor(time::Duration duration) noexcept;

/// Whether the calling thread's current Thread is the main one. Fatal when unbound.
bool isMainThread(const std::source_location& at = std::source_location::current()) noexcept;

/// Makes `thread` current on the calling OS thread until the Scope ends; then the
/// thread is unbound (an earlier binding is not restored).
Scope<> bindExternalThread(Thread& thread, const std::source_location& at = std::source_location::current());

/// For a thread the library did not start: an unbound thread gets a Thread named
/// after the caller's function for the life of the Scope; a bound one is left as it is.
Scope<> bindExternal(const std::source_location& at = std::source_location::current());

namespace internal {

/// Binds `thread` as the calling OS thread's current Thread, replacing any
/// earlier binding; logs "Setting current thread" on the Thread topic.
void setCurrentThread(Thread& thread, const std::source_location& at = std::source_location::current()) noexcept;

/// Drops the calling OS thread's binding; logs "Clearing current thread".
void clearCurrentThread(const std::source_location& at = std::source_location::current()) noexcept;

/// The calling OS thread's current Thread, or nullptr.
Thread* currentThreadOrNull() noexcept;

/// The calling OS thread's current Thread. Fatal on an unbound thread.
Thread& getCurrentThread(const std::source_location& at = std::source_location::current()) noexcept;

} // namespace internal

} // namespace quarn::async
