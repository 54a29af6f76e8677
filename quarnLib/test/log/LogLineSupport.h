#pragma once
// Helpers for tests of the console line formats: the layout options and the time
// zone restored after each test, and a fixed record time.

#include "quarnLib/test/support/ScopedTimeZone.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/log/Sink.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace quarn::test {

/// Restores the console and layout options it was made with.
class ScopedLineOptions {
public:
    ScopedLineOptions()
        : format_(log::options().consoleFormat.load()), color_(log::options().consoleColor.load()),
          memory_(log::options().memory.load()), timestamp_(log::options().timestamp.load()),
          location_(log::options().location.load()), threadName_(log::options().threadName.load()),
          prefix_(log::options().prefix.load()) {}
    ~ScopedLineOptions() {
        auto& o = log::options();
        o.consoleFormat = format_;
        o.consoleColor = color_;
        o.memory = memory_;
        o.timestamp = timestamp_;
        o.location = location_;
        o.threadName = threadName_;
        o.prefix = prefix_;
    }
    ScopedLineOptions(const ScopedLineOptions&) = delete;
    ScopedLineOptions& operator=(const ScopedLineOptions&) = delete;

private:
    log::ConsoleFormat format_;
    bool color_, memory_, timestamp_, location_, threadName_, prefix_;
};


/// 2024-05-01 10:00:00 UTC.
inline log::TimeStamp may1st10am() { return log::TimeStamp(std::chrono::seconds(1714557600)); }

} // namespace quarn::test
