#pragma once
// A destination of log records.

#include "quarnLib/log/types.h"

#include <chrono>
#include <optional>
#include <source_location>

namespace quarn::log {

/// Record time stamps: whole seconds of the system clock.
using TimeStamp = std::chrono::system_clock::time_point;

struct Sink {
    virtual ~Sink() = default;
    /// One record. At least one of `level` and `topic` is engaged. Called under the
    /// global lock, so never by two threads at once. May throw a standard exception.
    virtual void write(std::optional<Level> level, string::StrView message, std::optional<Topic> topic,
                       const Fields& fields, const std::source_location& location, const TimeStamp& time) = 0;
};

} // namespace quarn::log
