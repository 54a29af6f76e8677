#include "libquarncom/dcmtk/loadLog.h"

#include <utility>

namespace quarncom {

namespace {

/// The outermost scope open on this thread.
thread_local LoadLogScope* openLoad = nullptr;

/// Ends `state`, if any.
void end(std::unique_ptr<LoadLogScope::State> state) noexcept {
    if (state) state->loadEnded();
}

} // namespace

LoadLogScope::LoadLogScope() noexcept : outer_(openLoad) {
    if (outer_ == nullptr) openLoad = this;
}

LoadLogScope::~LoadLogScope() {
    if (outer_ != nullptr) return;
    // The load is over before its state ends: what the state writes then is
    // no event of it.
    openLoad = nullptr;
    end(std::move(state_));
}

bool LoadLogScope::inLoad() noexcept { return openLoad != nullptr; }

LoadLogScope::State* LoadLogScope::state() noexcept { return openLoad != nullptr ? openLoad->state_.get() : nullptr; }

void LoadLogScope::keep(std::unique_ptr<State> state) noexcept {
    if (openLoad == nullptr) return;
    end(std::exchange(openLoad->state_, std::move(state)));
}

} // namespace quarncom
