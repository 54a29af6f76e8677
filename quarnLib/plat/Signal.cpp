/*
 * Maps each Signal enumerator to its name through one stateless switch.
 */
#include "quarnLib/plat/Signal.h"

namespace quarn::plat {

string::Str __toString(Signal signal) {
    switch (signal) {
    case Signal::Reload: return "Reload";
    case Signal::Interrupt: return "Interrupt";
    case Signal::Quit: return "Quit";
    case Signal::Alarm: return "Alarm";
    case Signal::User1: return "User1";
    case Signal::User2: return "User2";
    }
    // Only a value cast from outside the enumerators, such as 6, gets here.
    return {};
}

} // namespace quarn::plat
