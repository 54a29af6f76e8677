/*
 * Holds one atomic function pointer that a thread may swap while others report; null selects the
 * standard-error line.
 */
#include "quarnLib/log/failureReport.h"

#include "quarnLib/string/toMessage.h"

#include <atomic>
#include <cstdio>

namespace quarn::log {

namespace {
constinit std::atomic<FailureReport> installedReport{nullptr};
} // namespace

FailureReport setFailureReport(FailureReport report) noexcept { return installedReport.exchange(report); }

void reportFailure(const string::Str& text, const std::source_location& location) noexcept {
    // Loaded once, so the pointer tested is the one called, even if swapped meanwhile.
    if (const FailureReport report = installedReport.load()) return report(text, location);
    const string::Str line = toMessage(text, location);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

} // namespace quarn::log
