#pragma once
// quarn::async::TaskState: where a task executed by a TaskExecutor stands.
//
// Init (created, pending or being handed to a pool thread) -> Executing (it has
// a pool thread) -> Completed (its result is final). Init may go straight to
// Completed (stopped before it ran, no pool thread, executor shut down); nothing
// leads back to Init. Text form: the enumerator's name; other values render empty.

#include "quarnLib/string/enumNames.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace quarn::async {

enum class TaskState : std::uint32_t { Init = 0, Executing = 1, Completed = 2 };

} // namespace quarn::async

template <>
struct quarn::string::EnumNames<quarn::async::TaskState> {
    static constexpr std::int64_t first = 0;
    static constexpr auto names = std::to_array<std::string_view>({"Init", "Executing", "Completed"});
};
static_assert(quarn::string::namesEndAt(quarn::async::TaskState::Completed));
