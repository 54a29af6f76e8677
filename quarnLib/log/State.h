#pragma once
// The one log state of the process: the registered sinks and the option block.

#include "quarnLib/log/Options.h"
#include "quarnLib/log/Sink.h"

#include <functional>
#include <memory>
#include <set>

namespace quarn::log {

/// Orders sinks by the address of the sink object, whichever pointer owns it.
struct BySinkAddress {
    bool operator()(const std::shared_ptr<Sink>& a, const std::shared_ptr<Sink>& b) const noexcept {
        return std::less<const Sink*>()(a.get(), b.get());
    }
};

/// A sink object is in the set at most once.
using SinkSet = std::set<std::shared_ptr<Sink>, BySinkAddress>;

struct State {
    SinkSet sinks;
    Options options;
};

/// Created on first use, destroyed at exit.
State& state() noexcept;

} // namespace quarn::log
