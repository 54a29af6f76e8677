#include "quarnLib/util/numCast.h"

#include "quarnLib/dev/fatality.h"
#include "quarnLib/string/toMessage.h"

namespace quarn::internal {

void numCastFailure(const std::exception& e, const std::source_location& caller,
                    const std::source_location& self) noexcept {
    dev::fatality(toMessage("Numeric cast failure", caller, e), self);
}

} // namespace quarn::internal
