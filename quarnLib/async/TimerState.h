#pragma once
// quarn::async::TimerState: where a timer stands in its life (see TimerExecutor.h).

#include "quarnLib/string/DisambigTag.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/string/enumNames.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

namespace quarn::async {

enum class TimerState : std::int32_t {
    Started = 0,   ///< created and registered, never scheduled yet
    Pending = 1,   ///< scheduled; waiting for its next call time
    Completed = 2, ///< a call has finished; the next step is not decided yet
    Executing = 3, ///< a pool reservation is running (or about to run) the callback
    Stopped = 4,   ///< finished for good
    Released = 5,  ///< given up by its handle; the executor drops it
};

} // namespace quarn::async

template <>
struct quarn::string::EnumNames<quarn::async::TimerState> {
    static constexpr std::int64_t first = 0;
    static constexpr auto names = std::to_array<std::string_view>(
        {"Started", "Pending", "Completed", "Executing", "Stopped", "Released"});
};
static_assert(quarn::string::namesEndAt(quarn::async::TimerState::Released));

namespace quarn::async {

/// A timer state held in an atomic renders as its name (loaded once).
inline string::Str __toString(const std::atomic<TimerState>& state, DisambigTag) {
    return string::Str(string::enumName(state.load()));
}

} // namespace quarn::async
