#include "quarnLib/dev/fatality.h"

#include "quarnLib/dev/StackTrace.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/log/write.h"
#include "quarnLib/string/toMessage.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace quarn::dev {

namespace {
thread_local bool inFatality = false;
} // namespace

void fatality(string::StrView message, const std::source_location& location) noexcept {
    if (std::exchange(inFatality, true)) _exit(1);

    StackTrace trace;
    const auto threadId = static_cast<std::int64_t>(gettid());
    const string::Str text = toMessage(threadId, message, trace, location);

    if (log::isEnabled(log::Level::Fatal))
        log::write(log::Level::Fatal, text, {}, std::source_location::current());
    report(log::Level::Fatal, text, std::nullopt, std::source_location::current());
    std::abort();
}

void report(log::Level, const string::Str& message, std::optional<std::reference_wrapper<StackTrace>> trace,
            const std::source_location& location) noexcept {
    const auto lock = log::lockGlobal();
    const string::Str line = toMessage(message, trace, location);
    // Written by length: a NUL inside the message must not cut the report short.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

} // namespace quarn::dev
