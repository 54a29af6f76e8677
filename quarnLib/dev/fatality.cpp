#include "quarnLib/dev/fatality.h"

#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/dev/StackTrace.h"
#include "quarnLib/dev/syslog.h"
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
thread_local bool inFatality = false;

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

void fatality(string::StrView message, const std::source_location& location) noexcept {
    if (std::exchange(inFatality, true)) _exit(1);

    StackTrace trace;
    const auto threadId = static_cast<std::int64_t>(gettid());
    const string::Str text = toMessage(threadId, message, trace, location);

    QUARN_LOG(log::Level::Fatal, text);
    report(log::Level::Fatal, text, std::nullopt, std::source_location::current());
    // A dying process also says why on standard error, whatever sinks and reports
    // are set up (the service manager's journal keeps it).
    writeLine(stderr, text);
    (void)plat::writeCrashReport(text); // the process ends all the same
    std::abort();
}

void report(log::Level level, const string::Str& message, std::optional<std::reference_wrapper<StackTrace>> trace,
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
