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

// The tests and setters below that take a name read it as the text conversions
// of log/parse.h do ("warn", "WARN" and "Warn" are the same level, nothing is
// trimmed). A text that names nothing makes the FromString error "Failed to
// translate <text> to enum <type>" (which logs itself while the Error topic is
// on); the tests then answer false and the setters change nothing.

/// A level passes at or above the configured level.
bool isLevelEnabled(Level level) noexcept;
bool isLevelEnabled(string::StrView name) noexcept;
/// A topic passes when it is Always, the All switch is on or its own flag is on.
bool isTopicEnabled(Topic topic) noexcept;
bool isTopicEnabled(string::StrView name) noexcept;
/// A level-only selector passes by the level test, a topic-only one by the topic
/// test, a pair when either part passes.
bool isEnabled(const Selector& selector) noexcept;

/// Stores a new level (an atomic exchange); returns the previous one. For a name
/// that names no level nothing changes and the current level is returned.
Level setLevel(Level level) noexcept;
Level setLevel(string::StrView name) noexcept;
/// Stores a new console format (an atomic exchange); returns the previous one.
/// For a name that names no format nothing changes and the current one is returned.
ConsoleFormat setConsoleFormat(ConsoleFormat format) noexcept;
ConsoleFormat setConsoleFormat(string::StrView name) noexcept;
/// Sets one topic's flag; returns its previous state (Always: nothing changes, true).
bool setTopic(Topic topic, bool on) noexcept;
/// Replaces the enabled topics 3 to 50 and the All switch (Test, TestDetail and
/// TestSequence keep their state): clearTopics, then enableTopics. Returns the
/// topics 3 to 50 that were on.
std::vector<Topic> setTopics(const std::vector<Topic>& topics) noexcept;
/// Switches off the All switch and the topics 3 to 50; returns those of 3 to 50
/// that were on. Test, TestDetail and TestSequence keep their state.
std::vector<Topic> clearTopics() noexcept;
/// Switches on each listed topic once (Always is skipped); switches nothing off.
void enableTopics(const std::vector<Topic>& topics) noexcept;

} // namespace quarn::log
