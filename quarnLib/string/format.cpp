#include "quarnLib/string/format.h"

#include "quarnLib/dev/fatality.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/log/write.h"

#include <nlohmann/json.hpp>

namespace quarn::string::internal {

void formatFailure(const std::exception& e, const std::source_location& location) noexcept {
    dev::fatality(toMessage("Format failure", e), location);
}

bool warnPasses() noexcept { return log::isEnabled(log::Level::Warn); }

void logFormatFailure(const Str& message, const std::source_location& location) noexcept {
    log::write(log::Level::Warn, message, log::Fields{}, location);
}

} // namespace quarn::string::internal
