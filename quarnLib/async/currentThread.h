#pragma once
// The name of the calling thread, as log lines show it.
//
// Each thread has its own record: the name it was given and a stack of names
// pushed for a stretch of work ("the pool thread now runs job X"). The most
// recently pushed name is the current one; with none pushed it is the thread's
// own name. A thread that was never named and has nothing pushed is "Unknown".

#include "quarnLib/string/Str.h"
#include "quarnLib/util/Scope.h"

namespace quarn::async {

/// The calling thread's current name, or "Unknown" for a thread without one.
string::Str currentThreadName();

/// Gives the calling thread its own name (the name shown when nothing is pushed).
void setCurrentThreadName(string::Str name);

/// Makes `name` the calling thread's current name until the returned scope ends.
/// Scopes may end in any order: each removes exactly its own name. The scope acts
/// on the thread that ends it, so it is meant to end on the thread that pushed.
Scope<> pushThreadName(string::Str name);

} // namespace quarn::async
