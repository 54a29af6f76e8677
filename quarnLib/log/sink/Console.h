#pragma once
// The console log sink: each record as one human or structured line (option
// `consoleFormat`) on standard output, or on the stream given to it.
//
// Lines go out only while an application object runs and wants console output
// (Quarn::LibApp::useConsole); they are flushed when it runs at a console
// (Quarn::LibApp::isConsole). A prefix text, process-wide and per thread, stands
// in front of the message of human lines. Creating a console sink makes the
// process ignore SIGPIPE, so that a closed reader of a pipe is an ordinary write
// failure, not the end of the process.

#include "quarnLib/log/Sink.h"
#include "quarnLib/log/types.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/util/Scope.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <source_location>

namespace quarn::log::sink {

class Console : public Sink {
public:
    /// Writes to standard output.
    Console();
    /// Writes to `out` (nowhere when null), which must outlive the sink. Colours are used only when
    /// `out` is a terminal (tested once, here) and the option `consoleColor` is on.
    explicit Console(std::FILE* out);

    void write(std::optional<Level> level, string::StrView message, std::optional<Topic> topic,
               const Fields& fields, const std::source_location& location, const TimeStamp& time) override;

    /// The line of one record as write() would put it out. Called under the global lock.
    string::Str formatRecord(std::optional<Level> level, string::StrView message, std::optional<Topic> topic,
                             const Fields& fields, const std::source_location& location,
                             const TimeStamp& time) const;

    /// The process-wide prefix (`global`) or the calling thread's.
    string::Str prefix(bool global) const;
    /// Replaces the process-wide or the calling thread's prefix; returns the previous text.
    string::Str setPrefix(string::Str text, bool global);
    /// Appends `text` to the prefix (after a blank when it is not empty) until the
    /// returned scope ends; the scope then restores the text the prefix had before.
    /// A thread prefix is restored on the thread that ends the scope; the sink
    /// must outlive the scope.
    Scope<> pushPrefix(string::Str text, bool global);

    /// The calling thread's context fields, members of each of its structured lines.
    static Fields& threadFields();

private:
    std::FILE* out_;
    bool terminal_;
    string::Str globalPrefix_;
};

/// The process-wide console sink on standard output, created on first use.
const std::shared_ptr<Console>& defaultConsole();

} // namespace quarn::log::sink
