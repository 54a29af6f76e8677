#pragma once
// Status reports to the service manager (the sd_notify datagram protocol).
//
// When the service manager starts a unit of Type=notify it passes the address
// of its notification socket in NOTIFY_SOCKET: a file-system path ("/run/...")
// or an abstract name written with a leading "@". A report is one datagram of
// "VARIABLE=value" lines, for example "READY=1" or "STOPPING=1".

#include "quarnLib/error/Error.h"
#include "quarnLib/string/Str.h"

namespace quarn::plat {

/// Sends `state` as one datagram to the socket named by NOTIFY_SOCKET. Without
/// NOTIFY_SOCKET (or with an empty one) nothing is sent and the result is success.
/// An address that is neither a path nor an abstract name gives EAFNOSUPPORT, one
/// too long for a socket address ENAMETOOLONG; a failed send its errno value.
/// The socket is close-on-exec and lives only for the call. Never throws.
Error notifyServiceManager(string::StrView state) noexcept;

} // namespace quarn::plat
