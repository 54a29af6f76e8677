/*
 * Keeps one process-wide function pointer for system error texts, with the standard library as
 * fallback.
 */
#include "quarnLib/string/systemText.h"

#include <atomic>
#include <system_error>

namespace quarn::string {

namespace {
constinit std::atomic<SystemText> installed{nullptr};
} // namespace

SystemText setSystemText(SystemText text) noexcept { return installed.exchange(text); }

namespace internal {
std::string systemText(int err) {
    // Loaded once, so the pointer tested is the one called.
    if (const SystemText text = installed.load()) return text(err);
    return std::system_category().message(err);
}
} // namespace internal

} // namespace quarn::string
