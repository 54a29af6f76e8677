/*
 * Keeps the fatal exit and the Warn logging out of the format templates, which call these
 * functions from their catch blocks.
 */
#include "quarnLib/string/format.h"

#include "quarnLib/error/fatality.h"
#include "quarnLib/error/logHook.h"

namespace quarn::string::internal {

void formatFailure(const std::exception& e, const std::source_location& location) noexcept {
    error::fatality(toMessage("Format failure", e), location);
}

// Asked first, so a filtered record costs no message building.
bool warnPasses() noexcept { return error::logPasses(log::Level::Warn); }

void logFormatFailure(const Str& message, const std::source_location& location) noexcept {
    error::logWrite(log::Level::Warn, message, location);
}

} // namespace quarn::string::internal
