#pragma once
// The human console line of a log record.
//
//   [<thread id>-<thread name>] <threads>-<rss>-<vsize> <local time> <Level> [<Topic>] <location> [<prefix>] <message> key=value ...
//
// The log options decide which pieces appear: `prefix` off leaves only the message
// and the fields; `threadName`, `memory`, `timestamp` and `location` switch their
// pieces; with colour (standard output a terminal and `consoleColor` on) the
// pieces before the message and the field keys carry 24-bit colour sequences.
// Control characters in the thread name, the console prefix, the message and in
// field keys and values are written out ("\n", "\r", "\xNN"), so that a record
// always stays one line. The finished
// line ends in "\n" and has passed sanitizeUtf8.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/log/Sink.h"
#include "quarnLib/log/types.h"
#include "quarnLib/plat/processStats.h"
#include "quarnLib/string/Str.h"

#include <fmt/color.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>

namespace quarn::log::sink {

/// Whether standard output is a terminal; tested once per process.
bool stdoutIsTerminal() noexcept;

/// True when standard output is a terminal and the option `consoleColor` is on.
bool useColor() noexcept;

/// The colour of a level's name: Debug, Info and Warn coloured, Error and Fatal
/// crimson and bold, None (and any other value) none.
std::optional<fmt::text_style> levelStyle(Level level) noexcept;

/// What a human line shows of the logging thread and the process.
struct HumanContext {
    std::uint64_t threadId = 0;
    string::Str threadName;
    /// Whether the line is coloured.
    bool color = false;
    /// Read for every record while the option `memory` is on.
    std::function<ErrorOr<plat::ProcessStats>()> processStats;
};

/// The context of the calling thread: its id (gettid) and current name, useColor()
/// and plat::processStats.
HumanContext currentHumanContext();

/// The line of one record as the calling thread logs it. `prefix` is the console
/// prefix text (empty for none). Throws the Error of failed process statistics.
string::Str formatHuman(std::optional<Level> level, string::StrView message, std::optional<Topic> topic,
                        const Fields& fields, const std::source_location& location, const TimeStamp& time,
                        string::StrView prefix);

/// The same line with the given context.
string::Str formatHuman(std::optional<Level> level, string::StrView message, std::optional<Topic> topic,
                        const Fields& fields, const std::source_location& location, const TimeStamp& time,
                        string::StrView prefix, const HumanContext& context);

} // namespace quarn::log::sink
