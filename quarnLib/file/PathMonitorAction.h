#pragma once
// quarn::file::PathMonitorAction: the kind of change a path monitor reports.

#include "quarnLib/string/enumNames.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace quarn::file {

enum class PathMonitorAction : std::int32_t {
    Add = 1,      ///< an entry appeared (created, or found in a folder that appeared)
    Delete = 2,   ///< an entry was removed, or moved out of the watched tree
    Modified = 3, ///< an entry's content was written
    Moved = 4,    ///< an entry was moved to this name (the old name is not reported)
    Closed = 5,   ///< a writer closed the entry (it had it open for writing)
    Overflow = 6, ///< the change queue overflowed: changes were lost anywhere below
                  ///< the watched folder, whose path comes with it
};

} // namespace quarn::file

template <>
struct quarn::string::EnumNames<quarn::file::PathMonitorAction> {
    static constexpr std::int64_t first = 1;
    static constexpr auto names = std::to_array<std::string_view>({"Add", "Delete", "Modified", "Moved", "Closed", "Overflow"});
};
static_assert(quarn::string::namesEndAt(quarn::file::PathMonitorAction::Overflow));
