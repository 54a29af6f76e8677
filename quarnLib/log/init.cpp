/*
 * Carries the configured log settings into the running options and registers the console sink at
 * the start, and unregisters the sinks at the end.
 */
#include "quarnLib/log/init.h"

#include "quarnLib/Quarn/Config.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/log/sink/Console.h"
#include "quarnLib/log/write.h"

namespace quarn::log {

void init() {
    using namespace Quarn::config;
    setLevel(*logLevel);

    // The configured topics are switched on; nothing is switched off first.
    enableTopics(*logTopics);
    setConsoleFormat(*logConsoleFormat);
    options().location.exchange(*logLocation);
    options().threadName.exchange(*logThreadName);
    options().prefix.exchange(*logPrefix);
    options().timestamp.exchange(*logTimestamp);
    options().memory.exchange(*logMemory);
    options().consoleColor.exchange(*logConsoleColor);

    // Comes last, so that level, topics and layout are already set when this sink gets its first
    // record.
    registerSink(sink::defaultConsole());
}

void deinit() {
    for (const auto& s : sinks()) unregisterSink(s);
}

} // namespace quarn::log
