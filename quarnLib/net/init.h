#pragma once
// The sockets layer's start-up and clean-up. On Linux the sockets need no
// start-up of their own (SIGPIPE is ignored while the process signals are taken
// over), so both only keep the library's start-up order in one place.

namespace quarn::net {

/// (Re)starts the sockets layer; a layer started before is cleaned up first.
void init() noexcept;
/// Cleans the sockets layer up; a layer that is not started is left alone.
void deinit() noexcept;

} // namespace quarn::net
