#pragma once
// The keys the probe's own checks name (probe-test.sh): the gateway's text,
// number, secret and schema-version keys, from the edge schema, which the probe
// links whole beside the library's keys.

#include "edgeLib/Config.h"

namespace probe {

inline auto& netHost = edge::config::net::host;
inline auto& netPort = edge::config::net::port;
inline auto& authToken = edge::config::auth::token;
inline auto& metaVersion = edge::config::metaVersion;

} // namespace probe
