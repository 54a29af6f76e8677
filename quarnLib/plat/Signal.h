#pragma once
// quarn::plat::Signal: the outside requests the program reacts to (see signals.h).

#include "quarnLib/string/Str.h"

#include <cstdint>

namespace quarn::plat {

enum class Signal : std::int32_t {
    Reload = 0,
    Interrupt = 1,
    Quit = 2,
    Alarm = 3,
    User1 = 4,
    User2 = 5,
};

/// The enumerator's name ("Reload", "Interrupt", ...); empty for a value outside 0 to 5.
string::Str __toString(Signal signal);

} // namespace quarn::plat
