#include "quarnLib/plat/systemError.h"

#include "quarnLib/error/systemCode.h"
#include "quarnLib/string/systemText.h"

#include <fmt/format.h>

#include <string.h>

namespace quarn::plat {

Error makeSystemError(int err, string::Str message, std::optional<log::Selector> logAs,
                      std::source_location location) noexcept {
    return Error(error::systemCode(err), std::move(message), std::move(logAs), location);
}

namespace internal {

std::string systemMessage(int err) {
    // strerrordesc_np gives the untranslated text and null for unknown values,
    // unlike strerror, which follows LC_MESSAGES and invents "Unknown error N".
    const char* description = ::strerrordesc_np(err);
    if (description == nullptr) return "N/A";
    std::string_view text(description);
    constexpr std::string_view blanks = " \t\n\r";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return "N/A";
    text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
    // Shown as the unsigned 32-bit value, as a negative code would otherwise read "-..."
    return fmt::format("{:04x}-{}", static_cast<unsigned>(err), text);
}

} // namespace internal

namespace {
// Error codes read the same whatever the locale (see toString(std::error_code)).
[[maybe_unused]] const bool systemTextInstalled = (string::setSystemText(&internal::systemMessage), true);
} // namespace
} // namespace quarn::plat
