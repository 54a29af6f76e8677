#pragma once
// IPv4 address texts, the local machine's addresses and name resolution.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/log/types.h"
#include "quarnLib/string/DisambigTag.h"
#include "quarnLib/string/Str.h"

#include <netinet/in.h>

#include <optional>
#include <vector>

namespace quarn::net {

/// The IPv4 stream addresses `name` resolves to, port 0, in the resolver's order.
/// A failure reads `failure`, the name and the resolver's text (NetConnect), or
/// carries errno in the system category when the system call behind the resolver
/// failed; it is logged under `logAs` when that passes.
ErrorOr<std::vector<sockaddr_in>> resolveAddresses(const string::Str& name, string::StrView failure,
                                                   std::optional<log::Selector> logAs = std::nullopt) noexcept;

/// The text of an IPv4 address: dotted address, ":" and the port ("10.0.0.5:443"),
/// the dotted address alone for port 0, "<unknown>:" and the port when the system
/// cannot write the address.
string::Str addressText(const sockaddr_in& address);

/// Whether `text`, a dotted IPv4 address with an optional ":" and port (a valid
/// unsigned 16-bit number), is a loopback address (first octet 127). A text that
/// does not parse is not one; it leaves a Debug record "Failed to parse address".
bool isLoopback(string::StrView text) noexcept;

/// The IPv4 addresses of the local machine (those its host name resolves to), as
/// dotted texts in the resolver's order, without loopback addresses and repeats.
/// Errors: "Failed to get local hostname", "Failed to lookup local hostname" and
/// the name.
ErrorOr<std::vector<string::Str>> hostIps() noexcept;

/// The IPv4 addresses of `name` as dotted texts, each once, in the resolver's
/// order; the resolver's failure as the error ("Failed to resolve" and the name).
ErrorOr<std::vector<string::Str>> resolve(string::StrView name) noexcept;

} // namespace quarn::net

namespace quarn {

/// The text form of an IPv4 address: addressText.
string::Str __toString(const sockaddr_in& address, DisambigTag);

} // namespace quarn
