#pragma once
// A log sink for tests: keeps every record it receives, and registers itself for
// the lifetime of the guard so that tests can assert what was logged.

#include "quarnLib/log/Options.h"
#include "quarnLib/log/write.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace quarn::test {

struct Record {
    std::optional<log::Level> level;
    std::optional<log::Topic> topic;
    string::Str message;
    log::Fields fields;
    std::source_location location;
    log::TimeStamp time;
};

class CaptureSink : public log::Sink {
public:
    void write(std::optional<log::Level> level, string::StrView message, std::optional<log::Topic> topic,
               const log::Fields& fields, const std::source_location& location, const log::TimeStamp& time) override {
        const std::lock_guard g(m_);
        records_.push_back({level, topic, string::Str(message), fields, location, time});
    }
    std::vector<Record> records() const {
        const std::lock_guard g(m_);
        return records_;
    }
    void clear() {
        const std::lock_guard g(m_);
        records_.clear();
    }

private:
    mutable std::mutex m_;
    std::vector<Record> records_;
};

/// Registers a CaptureSink and restores the log options it changes when it ends.
class ScopedCapture {
public:
    ScopedCapture() : sink_(std::make_shared<CaptureSink>()), level_(log::options().level.load()) {
        for (std::size_t i = 0; i < topics_.size(); ++i) topics_[i] = log::options().enabledTopics[i].load();
        log::registerSink(sink_);
    }
    ~ScopedCapture() {
        log::unregisterSink(sink_);
        log::options().level = level_;
        for (std::size_t i = 0; i < topics_.size(); ++i) log::options().enabledTopics[i] = topics_[i];
    }
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;

    CaptureSink& sink() { return *sink_; }
    std::vector<Record> records() const { return sink_->records(); }

    /// The first record whose message begins with `prefix`, waiting up to
    /// `limit` for it; empty when none came.
    std::optional<Record> waitForPrefix(std::string_view prefix,
                                        std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (const auto& r : records())
                if (std::string_view(r.message).starts_with(prefix)) return r;
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    std::shared_ptr<CaptureSink> sink_;
    log::Level level_;
    std::array<bool, log::flaggedTopicCount> topics_{};
};

} // namespace quarn::test
