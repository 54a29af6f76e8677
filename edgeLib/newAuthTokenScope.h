#pragma once
// edge::newAuthTokenScope: a new device token in `auth.token` for as long as a
// registration attempt needs it.
//
//   auto token = edge::newAuthTokenScope(); // stored, one change event
//   registerDevice();                        // throws: the scope's end removes the token
//   save();
//   token.release();                         // accepted and saved: the token stays

#include "quarnLib/util/Scope.h"

namespace edge {

/// Stores a new token of 32 lower-case hexadecimal digits (util::randomToken) in
/// `auth.token` and returns an armed scope whose end removes `auth.token` from the
/// document again (with a change event when a value was there; a failure of the
/// removal is dropped). A released scope leaves the token. When making or storing
/// the token throws, `auth.token` is removed before the exception leaves.
[[nodiscard]] quarn::Scope<> newAuthTokenScope();

} // namespace edge
