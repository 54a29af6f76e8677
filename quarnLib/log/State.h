#pragma once
// The one log state of the process: the registered sinks and the option block.

#include "quarnLib/log/Options.h"
#include "quarnLib/log/Sink.h"

#include <memory>
#include <set>

namespace quarn::log {

/// Ordered by the address of the sink object; a sink is in the set at most once.
using SinkSet = std::set<std::shared_ptr<Sink>, std::owner_less<>>;

struct State {
    SinkSet sinks;
    Options options;
};

/// Created on first use, destroyed at exit.
State& state() noexcept;

} // namespace quarn::log
