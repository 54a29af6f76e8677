#pragma once
// The process-wide log options and the tests that decide whether a record passes.

#include "quarnLib/log/types.h"

#include <array>
#include <atomic>
#include <vector>

namespace quarn::log {

struct Options {
    std::atomic<Level> level{Level::Debug};
    /// Index = topic value; index 51 is the All switch. Always has no flag.
    std::array<std::atomic<bool>, flaggedTopicCount> enabledTopics{};
    std::atomic<ConsoleFormat> consoleFormat{ConsoleFormat::Human};
    std::atomic<bool> consoleColor{false};
    std::atomic<bool> memory{false};
    std::atomic<bool> timestamp{true};
    std::atomic<bool> location{false};
    std::atomic<bool> threadName{true};
    std::atomic<bool> prefix{true};
};

/// The process-wide option block (created on first use).
Options& options() noexcept;

bool isLevelEnabled(Level level) noexcept;
bool isTopicEnabled(Topic topic) noexcept;
/// A level passes at or above the configured level; a topic when it is Always,
/// the All switch is on or its own flag is on; a pair when either part passes.
bool isEnabled(const Selector& selector) noexcept;

/// Stores a new level; returns the previous one.
Level setLevel(Level level) noexcept;
/// Sets one topic's flag; returns its previous state (Always: nothing changes, true).
bool setTopic(Topic topic, bool on) noexcept;
/// Replaces the enabled topics 3 to 50 and the All switch (Test, TestDetail and
/// TestSequence keep their state); returns the topics 3 to 50 that were on.
std::vector<Topic> setTopics(const std::vector<Topic>& topics) noexcept;

} // namespace quarn::log
