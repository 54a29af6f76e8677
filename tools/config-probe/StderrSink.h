#pragma once
// A log sink that prints each record as one line on standard error:
// "<Level> <message>" (the topic's name stands in for a record without a level).

#include "quarnLib/log/Sink.h"
#include "quarnLib/string/toString.h"

#include <fmt/format.h>

#include <cstdio>

namespace probe {

class StderrSink final : public quarn::log::Sink {
public:
    void write(std::optional<quarn::log::Level> level, quarn::string::StrView message,
               std::optional<quarn::log::Topic> topic, const quarn::log::Fields&, const std::source_location&,
               const quarn::log::TimeStamp&) override {
        const auto selector = level ? quarn::toStringChecked(*level) : quarn::toStringChecked(*topic);
        fmt::print(stderr, "{} {}\n", selector.hasValue() ? selector.value().std() : std::string("?"), message);
        std::fflush(stderr);
    }
};

} // namespace probe
