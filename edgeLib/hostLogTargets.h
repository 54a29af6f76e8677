#pragma once
// The log targets of the service host's own records: a level on the application
// topic (a record passes when either is enabled). Shared by the host's source
// files.

#include "quarnLib/log/types.h"

#include <utility>

namespace edge::hostLogTargets {

inline constexpr std::pair<quarn::log::Level, quarn::log::Topic> info{quarn::log::Level::Info, quarn::log::Topic::App};
inline constexpr std::pair<quarn::log::Level, quarn::log::Topic> warn{quarn::log::Level::Warn, quarn::log::Topic::App};

} // namespace edge::hostLogTargets
