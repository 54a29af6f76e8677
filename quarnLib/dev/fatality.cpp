#include "quarnLib/dev/fatality.h"

#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/dev/syslog.h"
#include "quarnLib/error/StackTrace.h"
#include "quarnLib/error/fatality.h"
#include "quarnLib/log/failureReport.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/plat/crashReport.h"
#include "quarnLib/string/toMessage.h"

#include <nlohmann/json.hpp>

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace quarn::dev {

namespace {
/// The file name of the running program, as the system log shows it.
std::string programName(const Quarn::LibApp& app) {
    std::string name = app.runPath().filename().native();
    return name.empty() ? std::string(program_invocation_short_name) : name;
}
} // namespace

namespace {
/// Written by length: a NUL inside the text must not cut it short.
void writeLine(std::FILE* stream, const string::Str& line) noexcept {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}
} // namespace

namespace {
/// What error::fatality tells before it aborts.
void tellFatality(string::StrView message, const std::source_location& location) noexcept {
    error::StackTrace trace;
    const auto threadId = static_cast<std::int64_t>(gettid());
    const string::Str text = toMessage(threadId, message, trace, location);

    QUARN_LOG(log::Level::Fatal, text);
    report(log::Level::Fatal, text, std::nullopt, std::source_location::current());
    // A dying process also says why on standard error, whatever sinks and reports
    // are set up (the service manager's journal keeps it).
    writeLine(stderr, text);
    (void)plat::writeCrashReport(text); // the process ends all the same
}

/// A log sink's failure is reported at level Error.
void reportSinkFailure(const string::Str& text, const std::source_location& location) noexcept {
    report(log::Level::Error, text, std::nullopt, location);
}

[[maybe_unused]] const bool handlersInstalled =
    (error::setFatalityHandler(&tellFatality), log::setFailureReport(&reportSinkFailure), true);
} // namespace

void report(log::Level level, const string::Str& message, std::optional<std::reference_wrapper<error::StackTrace>> trace,
            const std::source_location& location) noexcept {
    const auto lock = log::lockGlobal();
    if (const Quarn::LibApp* app = Quarn::LibApp::running()) {
        const string::Str text =
            trace ? toMessage(message, trace->get(), location) : toMessage(message, location);
        internal::sendToSyslog(level, programName(*app), text);
        return;
    }
    writeLine(stderr, toMessage(message, trace, location));
}

} // namespace quarn::dev
