#include "quarnLib/error/fatality.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace quarn::error {

namespace {
thread_local bool inFatality = false;
constinit std::atomic<FatalityHandler> handler{nullptr};

/// The fallback: "<message> at <file>:<line>" on standard error, written without
/// allocating (the failure may be an exhausted heap).
void writeToStandardError(string::StrView message, const std::source_location& location) noexcept {
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fprintf(stderr, " at %s:%u\n", location.file_name(), static_cast<unsigned>(location.line()));
    std::fflush(stderr);
}
} // namespace

void fatality(string::StrView message, const std::source_location& location) noexcept {
    if (std::exchange(inFatality, true)) _exit(1);
    if (const FatalityHandler installed = handler.load()) installed(message, location);
    else writeToStandardError(message, location);
    std::abort();
}

FatalityHandler setFatalityHandler(FatalityHandler next) noexcept { return handler.exchange(next); }

} // namespace quarn::error
