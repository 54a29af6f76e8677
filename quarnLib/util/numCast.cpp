/*
 * Ends the program when a numeric cast fails, reporting the place that asked for the cast and the
 * reason the range check gave.
 */
#include "quarnLib/util/numCast.h"

#include "quarnLib/error/fatality.h"
#include "quarnLib/string/toMessage.h"

namespace quarn::internal {

void numCastFailure(const std::exception& e, const std::source_location& caller,
                    const std::source_location& self) noexcept {
    error::fatality(toMessage("Numeric cast failure", caller, e), self);
}

} // namespace quarn::internal
