/*
 * Fatal end of toString and toStringDelimiter, defined here because toMessage.h itself includes
 * toString.h.
 */
#include "quarnLib/string/toString.h"

#include "quarnLib/error/fatality.h"
#include "quarnLib/string/toMessage.h"

namespace quarn::internal {

void renderFailure(const Error& e, const std::source_location& location) noexcept {
    error::fatality(toMessage(e), location);
}

} // namespace quarn::internal
