/*
 * Formats each record into one line and puts it on a C stream if the running application wants
 * console output. The line's prefix is joined from a process-wide text, guarded by the global
 * lock, and a thread's own text, which needs no lock. The write path expects its caller to hold
 * that lock already, while the prefix methods take it themselves when they touch the process-wide
 * text.
 */
#include "quarnLib/log/sink/Console.h"

#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/log/sink/formatHuman.h"
#include "quarnLib/log/sink/formatStructured.h"
#include "quarnLib/log/write.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <mutex>
#include <utility>

#include <unistd.h>

namespace quarn::log::sink {

namespace {

// Lives outside the class, so all Console objects used on one thread share this text.
thread_local string::Str threadPrefix;

void ignoreSigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

bool isTerminal(std::FILE* out) {
    if (out == stdout) return stdoutIsTerminal();
    // A null stream gets descriptor -1 and so counts as no terminal.
    const int fd = out != nullptr ? ::fileno(out) : -1;
    return fd >= 0 && ::isatty(fd) == 1;
}

} // namespace

Console::Console() : Console(stdout) {}

Console::Console(std::FILE* out) : out_(out), terminal_(isTerminal(out)) { ignoreSigpipe(); }

Fields& Console::threadFields() {
    thread_local Fields fields;
    return fields;
}

string::Str Console::formatRecord(std::optional<Level> level, string::StrView message, std::optional<Topic> topic,
                                  const Fields& fields, const std::source_location& location,
                                  const TimeStamp& time) const {
    if (options().consoleFormat.load() == ConsoleFormat::Structured)
        return formatStructured(level, message, topic, fields, location, time, threadFields());

    // The caller (log::write) holds the global lock, which guards globalPrefix_.
    string::Str effective = globalPrefix_;
    // The process-wide text comes first: "A" and a thread's "B" give "A B", and the blank is left
    // out when either is empty.
    if (!threadPrefix.empty()) {
        if (!effective.empty()) effective += ' ';
        effective += threadPrefix;
    }
    HumanContext context = currentHumanContext();
    context.color = terminal_ && options().consoleColor.load();
    return formatHuman(level, message, topic, fields, location, time, effective, context);
}

void Console::write(std::optional<Level> level, string::StrView message, std::optional<Topic> topic,
                    const Fields& fields, const std::source_location& location, const TimeStamp& time) {
    // The line is built before the checks below, so formatting takes place even when nothing is
    // put out.
    const string::Str line = formatRecord(level, message, topic, fields, location, time);
    const Quarn::LibApp* app = Quarn::LibApp::running();
    if (app == nullptr || out_ == nullptr || !app->useConsole()) return;
    // A failed write or flush (a closed pipe, a full disk) loses this line only.
    (void)std::fwrite(line.data(), 1, line.size(), out_);
    if (app->isConsole()) (void)std::fflush(out_);
}

string::Str Console::prefix(bool global) const {
    if (!global) return threadPrefix;
    const auto lock = lockGlobal();
    return globalPrefix_;
}

string::Str Console::setPrefix(string::Str text, bool global) {
    if (!global) return std::exchange(threadPrefix, std::move(text));
    const auto lock = lockGlobal();
    return std::exchange(globalPrefix_, std::move(text));
}

Scope<> Console::pushPrefix(string::Str text, bool global) {
    const auto push = [&text](string::Str& current) {
        // The whole old text is kept, not the length added: pushing "B" on "A" gives "A B", and
        // the end of the scope puts "A" back. Scopes on the same prefix must therefore end in
        // reverse order, and a setPrefix made in between is undone too.
        string::Str old = current;
        if (!current.empty()) current += ' ';
        current += text;
        return old;
    };
    string::Str old;
    if (global) {
        const auto lock = lockGlobal();
        old = push(globalPrefix_);
    } else {
        old = push(threadPrefix);
    }
    return Scope<>([this, old = std::move(old), global]() mutable { setPrefix(std::move(old), global); });
}

const std::shared_ptr<Console>& defaultConsole() {
    static const std::shared_ptr<Console> console = std::make_shared<Console>();
    return console;
}

} // namespace quarn::log::sink
