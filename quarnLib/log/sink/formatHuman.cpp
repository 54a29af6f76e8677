/*
 * Builds the one-line text of a log record for people to read. The shorter formatHuman gathers a
 * HumanContext on the calling thread and passes it to the longer one, which appends the pieces in
 * a fixed order as the options allow. Text from outside goes through escapeControls before it is
 * coloured, and the finished line goes through sanitizeUtf8. That order matters, because colour
 * sequences start with an escape byte that escapeControls would write out as text.
 */
#include "quarnLib/log/sink/formatHuman.h"

#include "quarnLib/async/currentThread.h"
#include "quarnLib/error/fatality.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/log/sink/sanitize.h"
#include "quarnLib/string/render.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/string/toStringOverloads.h"
#include "quarnLib/string/utils.h"
#include "quarnLib/time/formatTime.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <exception>

#include <unistd.h>

namespace quarn::log::sink {

namespace {

// The colours are 0xRRGGBB, as fmt::rgb reads them: 0x9ACD32 is red 154, green 205, blue 50.
constexpr std::uint32_t threadColor = 0xFFDAB9;
constexpr std::uint32_t threadNameColor = 0xFFEFD5;
constexpr std::uint32_t timeColor = 0x9ACD32;
constexpr std::uint32_t topicColor = 0x40E0D0;
constexpr std::uint32_t locationColor = 0xFAFAD2;
constexpr std::uint32_t prefixColor = 0xFFFACD;
constexpr std::uint32_t fieldKeyColor = 0xD2B48C;

string::Str styled(const fmt::text_style& style, string::StrView text) {
    try {
        // The text is an argument and not the format string, so braces in it are printed as they
        // are.
        return string::Str(fmt::format(style, "{}", text));
    } catch (const std::exception& e) {
        error::fatality(toMessage("Format failure", e.what()), std::source_location::current());
    }
}

string::Str styled(std::uint32_t color, string::StrView text) {
    return styled(fmt::fg(fmt::rgb(color)), text);
}

/// Adds a blank unless the line is empty or already ends in one.
void separate(string::Str& line) {
    if (!line.empty() && line.back() != ' ') line += ' ';
}

/// A field value as text: strings without quotes, numbers and the rest as the
/// JSON text rule writes them. A value that rule refuses (a nested text that is
/// not UTF-8) is written as compact JSON with U+FFFD in place of the bad bytes.
string::Str valueText(const nlohmann::json& value) {
    if (auto text = toStringChecked(value); text.hasValue()) return std::move(*text);
    return string::Str(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

} // namespace

bool stdoutIsTerminal() noexcept {
    // The result is kept for the life of the process, so redirecting standard output later does
    // not change it.
    static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    return terminal;
}

// The option is read on each call, so colour can be switched at run time, but only where the
// terminal test passed.
bool useColor() noexcept { return stdoutIsTerminal() && options().consoleColor.load(); }

std::optional<fmt::text_style> levelStyle(Level level) noexcept {
    switch (level) {
    case Level::Debug: return fmt::fg(fmt::rgb(0xFFDAB9));
    case Level::Info: return fmt::fg(fmt::rgb(0x3CB371));
    case Level::Warn: return fmt::fg(fmt::rgb(0xFFA500));
    case Level::Error:
    case Level::Fatal: return fmt::emphasis::bold | fmt::fg(fmt::rgb(0xDC143C));
    // Without a style, formatHuman leaves the level name uncoloured.
    default: return std::nullopt;
    }
}

HumanContext currentHumanContext() {
    // Must run on the logging thread, since id and name are those of the caller. The statistics
    // are passed as a function and not read here, so their cost arises only when the memory piece
    // is wanted.
    return HumanContext{static_cast<std::uint64_t>(::gettid()), async::currentThreadName(), useColor(),
                        &plat::processStats};
}

string::Str formatHuman(std::optional<Level> level, string::StrView message, std::optional<Topic> topic,
                        const Fields& fields, const std::source_location& location, const TimeStamp& time,
                        string::StrView prefix) {
    return formatHuman(level, message, topic, fields, location, time, prefix, currentHumanContext());
}

string::Str formatHuman(std::optional<Level> level, string::StrView message, std::optional<Topic> topic,
                        const Fields& fields, const std::source_location& location, const TimeStamp& time,
                        string::StrView prefix, const HumanContext& context) {
    const Options& opts = options();
    // One decision per line, so that a concurrent change of the option cannot
    // leave a line partly coloured.
    const bool color = context.color;
    string::Str line;

    if (opts.prefix.load()) {
        string::Str levelText;
        if (level) {
            // Prepared here but appended only after the time.
            levelText = toString(*level);
            if (color)
                if (const auto style = levelStyle(*level)) levelText = styled(*style, levelText);
        }

        const string::Str id = toString(context.threadId);
        if (opts.threadName.load()) {
            const string::Str name = escapeControls(context.threadName);
            if (color)
                line += styled(threadColor, toString("[", id, "-", styled(threadNameColor, name), "] "));
            else
                line += toString("[", id, "-", name, "] ");
        } else {
            line += color ? styled(threadColor, toString("[", id, "] ")) : toString("[", id, "] ");
        }

        if (opts.memory.load()) {
            // Calling an empty std::function would throw, so a context without one shows default
            // statistics. A failed reading throws from value() and no line is produced.
            const plat::ProcessStats stats =
                context.processStats ? context.processStats().value() : plat::ProcessStats{};
            line += toStringNoFatality(stats.numThreads, "-", stats.physicalMem, "-", stats.virtualMem, " ");
        }

        if (opts.timestamp.load()) {
            // Shown in local time, while rotated file names carry UTC, so the two can differ by
            // hours. No separate() is needed, as the pieces before end in a blank.
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
            const string::Str text = time::formatLocalTime("%Y-%m-%d %H:%M:%S", seconds);
            line += color ? styled(timeColor, text) : text;
        }

        if (level) {
            separate(line);
            line += levelText;
        }
        if (topic) {
            separate(line);
            const string::Str text = toString("[", *topic, "]");
            line += color ? styled(topicColor, text) : text;
        }
        if (opts.location.load()) {
            separate(line);
            const string::Str text = toString(location);
            line += color ? styled(locationColor, text) : text;
        }
        if (!prefix.empty()) {
            separate(line);
            const string::Str text = string::enclose(escapeControls(prefix), "[", "]");
            line += color ? styled(prefixColor, text) : text;
        }
        // Sets the message off from whichever piece came last.
        separate(line);
    }

    // A message of "a", line feed, "b" comes out as a\nb on one line, with a backslash and an n.
    line += escapeControls(message);
    for (const auto& [key, value] : fields) {
        // The key is escaped before the blank and "=" are joined to it; a field n with value 5
        // adds " n=5".
        const string::Str keyPiece = toString(" ", escapeControls(key), "=");
        line += color ? styled(fieldKeyColor, keyPiece) : keyPiece;
        line += escapeControls(valueText(value));
    }
    // Added after all escaping, or it would be written out as a backslash and an n.
    line += '\n';
    // Checks the whole line at once, so one bad byte in any piece puts the marker at the very
    // front, before the thread id.
    return sanitizeUtf8(line);
}

} // namespace quarn::log::sink
