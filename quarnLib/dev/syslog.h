#pragma once
// Records for the system log, sent as datagrams in the traditional syslog form
// "<PRI>Mmm dd hh:mm:ss ident[pid]: text" (facility daemon) to the system log
// socket. Nothing here blocks: a log socket that is missing or full loses the
// record silently.

#include "quarnLib/log/types.h"
#include "quarnLib/string/Str.h"

#include <ctime>
#include <string>

namespace quarn::dev::internal {

/// The datagram socket records go to; "/dev/log" unless changed.
std::string syslogPath();
/// Sends later records to the datagram socket bound at `path` (tests use a
/// socket of their own). An empty path restores "/dev/log".
void setSyslogPath(std::string path);

/// The priority of a record of `level`: facility daemon with the nearest
/// severity (Debug debug, Info info, Warn warning, Error err, Fatal crit).
int syslogPriority(log::Level level) noexcept;

/// One record: `time` as local time with English month names, `ident`, the
/// process id and `text`. Texts longer than the datagram limit are cut.
std::string syslogRecord(log::Level level, string::StrView ident, string::StrView text, std::time_t time);

/// Sends one record of `text` under `ident` to syslogPath(); false when it could
/// not be handed over.
bool sendToSyslog(log::Level level, string::StrView ident, string::StrView text) noexcept;

} // namespace quarn::dev::internal
