#include "quarnLib/log/write.h"

#include "quarnLib/log/failureReport.h"
#include "quarnLib/string/render.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

namespace quarn::log {

namespace {
/// The sinks whose exception this thread is turning into an error right now. That
/// error may log itself (topic Error) and so come back here: those sinks are left
/// out of such nested records, or a sink that always throws would recurse without end.
thread_local std::vector<const Sink*> failingSinks;

class FailingSinkScope {
public:
    explicit FailingSinkScope(const Sink* sink) { failingSinks.push_back(sink); }
    ~FailingSinkScope() { failingSinks.pop_back(); }
    FailingSinkScope(const FailingSinkScope&) = delete;
    FailingSinkScope& operator=(const FailingSinkScope&) = delete;
};

bool isFailing(const Sink* sink) noexcept {
    return std::find(failingSinks.begin(), failingSinks.end(), sink) != failingSinks.end();
}
} // namespace

State& state() noexcept {
    static State s;
    return s;
}

conf::GlobalLock lockGlobal(const std::source_location& location) { return conf::lockGlobal(location); }

void registerSink(const std::shared_ptr<Sink>& sink) noexcept {
    if (!sink) return;
    const auto lock = lockGlobal();
    state().sinks.insert(sink);
}

void unregisterSink(const std::shared_ptr<Sink>& sink) noexcept {
    const auto lock = lockGlobal();
    state().sinks.erase(sink);
}

SinkSet sinks() noexcept {
    const auto lock = lockGlobal();
    return state().sinks;
}

void write(const Selector& selector, const string::Str& message, const Fields& fields,
           const std::source_location& location) noexcept {
    const Filter filter(selector);
    const auto lock = lockGlobal();
    const auto now = std::chrono::system_clock::now();
    const TimeStamp stamp = std::chrono::time_point_cast<std::chrono::seconds>(now);
    const SinkSet snapshot = sinks();
    for (const auto& sink : snapshot) {
        if (isFailing(sink.get())) continue;
        try {
            sink->write(filter.level, message, filter.topic, fields, location, stamp);
        } catch (const std::exception& e) {
            const FailingSinkScope failing(sink.get());
            reportFailure(toStringNoFatality("Failed to write to log sink",
                                             Error::fromStdException(e, std::nullopt, std::source_location::current())),
                          location);
        }
    }
}

} // namespace quarn::log
