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

#include "quarnLib/string/Str.h"
#include "quarnLib/util/Scope.h"

#include <source_location>
#include <stop_token>

namespace quarn::async {

class Thread;

/// The calling thread's current name, or "Unknown" for a thread without one.
string::Str currentThreadName();

/// Gives the calling thread its own name (the name shown when nothing is pushed).
void setCurrentThreadName(string::Str name);

/// Makes `name` the calling thread's current name until the returned scope ends.
/// Scopes may end in any order: each removes exactly its own name. The scope acts
/// on the thread that ends it, so it is meant to end on the thread that pushed.
Scope<> pushThreadName(string::Str name);

/// The stop token of the calling thread's Thread. Fatal on an unbound thread.
std::stop_token currentStopToken(const std::source_location& at = std::source_location::current()) noexcept;

/// Whether stop was requested on the calling thread's Thread or globally
/// (globalStopSource). Fatal on an unbound thread.
bool stopRequested(const std::source_location& at = std::source_location::current()) noexcept;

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
