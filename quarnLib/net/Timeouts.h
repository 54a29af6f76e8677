#pragma once
// quarn::net::Timeouts: the connect, read and write timeouts of one connection.
//
// Each connection takes its timeouts anew from the "net.timeouts" section,
// so that a changed configuration applies to the next connection:
//
//   auto timeouts = fromConf<net::Timeouts>();
//   if (!timeouts.hasValue()) return std::move(timeouts).error();
//
// A timeout of zero or below is never an unlimited wait: see Socket for what each
// operation does with one.

#include "quarnLib/error/Error.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/time/Duration.h"

#include <chrono>

namespace quarn::net {

struct Timeouts {
    /// The longest wait for a TCP connection to be established.
    time::Duration connect = std::chrono::seconds(120);
    /// The read timeout.
    time::Duration read = std::chrono::seconds(60);
    /// The write timeout.
    time::Duration write = std::chrono::seconds(60);

    bool operator==(const Timeouts&) const noexcept = default;
};

} // namespace quarn::net

namespace quarn {

/// A value of type T read from the configuration.
template <class T>
ErrorOr<T> fromConf() noexcept;

/// The timeouts of "net.timeouts.connect", ".read" and ".write" (each its
/// configured value or its default of 120 s, 60 s, 60 s). A field that cannot be
/// read (a text that is no duration) gives its error.
template <>
ErrorOr<net::Timeouts> fromConf<net::Timeouts>() noexcept;

/// Writes the three timeouts into the "net.timeouts" fields; the error of a field
/// that could not be set.
Error toConf(const net::Timeouts& timeouts) noexcept;

} // namespace quarn
