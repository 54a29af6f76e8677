/*
 * Tests and changes the process-wide option block that options() fetches from state(). The enum
 * overloads work directly on its atomics; the name overloads convert first, then call them, or
 * answer with false or the current value when the name converts to nothing. Each flag is changed
 * on its own, so setTopics is not one atomic step: another thread can see topics off between the
 * clearing and the enabling.
 */
#include "quarnLib/log/Options.h"

#include "quarnLib/error/fatality.h"
#include "quarnLib/log/State.h"
#include "quarnLib/log/parse.h"
#include "quarnLib/string/fromString.h"
#include "quarnLib/string/toMessage.h"

#include <algorithm>
#include <optional>

namespace quarn::log {

namespace {
constexpr auto index(Topic t) noexcept { return static_cast<std::size_t>(t); }

[[noreturn]] void topicOutOfBounds(const char* check, Topic t, const std::source_location& loc) noexcept {
    error::fatality(toMessage("Failed to evaluate", check, "Log topic out of bounds", static_cast<std::uint32_t>(t)),
                  loc);
}

/// The value a name converts to; empty (and the conversion's error made) when it names none.
template <class E>
std::optional<E> fromName(string::StrView name) noexcept {
    E value{};
    if (string::convertFromString(value, name).failed()) return std::nullopt;
    return value;
}
} // namespace

Filter::Filter(const Selector& s) noexcept {
    if (const auto* l = std::get_if<Level>(&s)) level = *l;
    else if (const auto* t = std::get_if<Topic>(&s)) topic = *t;
    else if (const auto* p = std::get_if<std::pair<Level, Topic>>(&s)) {
        level = p->first;
        topic = p->second;
    }
}

Options& options() noexcept { return state().options; }

bool isLevelEnabled(Level level) noexcept { return level >= options().level.load(); }

bool isLevelEnabled(string::StrView name) noexcept {
    const auto level = fromName<Level>(name);
    return level && isLevelEnabled(*level);
}

bool isTopicEnabled(Topic topic) noexcept {
    // Always has no flag, so it must return before anything indexes the array with it.
    if (topic == Topic::Always) return true;
    auto& flags = options().enabledTopics;
    // All is tested ahead of the bounds check, so while it is on even an out-of-range topic passes
    // instead of reaching topicOutOfBounds.
    if (flags[index(Topic::All)].load()) return true;
    if (index(topic) < flags.size()) return flags[index(topic)].load();
    topicOutOfBounds("idx < enabledTopics.size()", topic, std::source_location::current());
}

bool isTopicEnabled(string::StrView name) noexcept {
    const auto topic = fromName<Topic>(name);
    return topic && isTopicEnabled(*topic);
}

bool isEnabled(const Selector& selector) noexcept {
    const Filter f(selector);
    if (f.level && isLevelEnabled(*f.level)) return true;
    if (f.topic) return isTopicEnabled(*f.topic);
    return false;
}

Level setLevel(Level level) noexcept { return options().level.exchange(level); }

Level setLevel(string::StrView name) noexcept {
    const auto level = fromName<Level>(name);
    // Both branches return the level that was in force, so a caller can hand the result back to
    // setLevel later even when the name was refused.
    return level ? setLevel(*level) : options().level.load();
}

ConsoleFormat setConsoleFormat(ConsoleFormat format) noexcept { return options().consoleFormat.exchange(format); }

ConsoleFormat setConsoleFormat(string::StrView name) noexcept {
    const auto format = fromName<ConsoleFormat>(name);
    return format ? setConsoleFormat(*format) : options().consoleFormat.load();
}

bool setTopic(Topic topic, bool on) noexcept {
    if (topic == Topic::Always) return true;
    auto& flags = options().enabledTopics;
    if (index(topic) >= flags.size())
        topicOutOfBounds("idx < options().enabledTopics.size()", topic, std::source_location::current());
    return flags[index(topic)].exchange(on);
}

std::vector<Topic> setTopics(const std::vector<Topic>& topics) noexcept {
    std::vector<Topic> wasOn = clearTopics();
    enableTopics(topics);
    return wasOn;
}

std::vector<Topic> clearTopics() noexcept {
    // All is cleared apart from the loop, so its earlier state is not in the result: passing that
    // result to setTopics later does not switch All back on.
    setTopic(Topic::All, false);
    std::vector<Topic> wasOn;
    for (std::uint32_t t = 3; t <= 50; ++t) {
        // The exchange reads and clears in one step, so a flag that another thread sets meanwhile
        // is either reported here or stays on.
        if (options().enabledTopics[t].exchange(false)) wasOn.push_back(static_cast<Topic>(t));
    }
    return wasOn;
}

void enableTopics(const std::vector<Topic>& topics) noexcept {
    std::vector<Topic> unique;
    // Keeps the first of each duplicate: topics 7, 9, 7 become 7, 9.
    for (Topic t : topics)
        if (std::find(unique.begin(), unique.end(), t) == unique.end()) unique.push_back(t);
    for (Topic t : unique) setTopic(t, true);
}

} // namespace quarn::log
