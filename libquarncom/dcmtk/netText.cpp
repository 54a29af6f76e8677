/*
 * Two toolkit network records become text here: an association by its address alone, with none of
 * its fields read, and a store progress record by a switch on its state.
 */
#include "libquarncom/dcmtk/netText.h"

#include "quarnLib/error/fatality.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>

#include <fmt/compile.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace quarn {

string::Str __toString(const T_ASC_Association& association, DisambigTag) {
    return fmt::format(FMT_COMPILE("{}"), reinterpret_cast<std::uintptr_t>(&association));
}

string::Str __render(const T_DIMSE_StoreProgress& progress, DisambigTag) {
    // Read as its integer: a state outside the enumeration is not a valid value of it.
    std::underlying_type_t<T_DIMSE_StoreProgressState> state = 0;
    static_assert(sizeof state == sizeof progress.state);
    std::memcpy(&state, &progress.state, sizeof state);
    // Without a default label, a state outside these three, say 7, leaves the switch and reaches
    // the fatality call with its number. That call must not return, since no value is returned
    // after it.
    switch (state) {
    case DIMSE_StoreBegin: return "starting";
    case DIMSE_StoreProgressing:
        return fmt::format(FMT_COMPILE("in progress ({} bytes received so far)"), progress.progressBytes);
    case DIMSE_StoreEnd: return fmt::format(FMT_COMPILE("ending ({} bytes)"), progress.progressBytes);
    }
    error::fatality(fmt::format("Invalid value for T_DIMSE_StoreProgressState {}", state),
                    std::source_location::current());
}

} // namespace quarn
