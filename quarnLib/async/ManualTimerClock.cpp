/*
 * Moves the time by hand and tells the executors about it. A move first changes now_ under mutex_,
 * releases the lock, then calls a copy of the subscribed wakes so that the executors look at the
 * new time. The two waits poll the executors in real time against a steady-clock deadline, since
 * the manual time stands still meanwhile; advanceToNextCall then makes the jump itself.
 */
#include "quarnLib/async/ManualTimerClock.h"

#include "quarnLib/async/TimerExecutor.h"

#include <thread>
#include <vector>

namespace quarn::async {

namespace {

/// How often an idle wait looks again.
constexpr auto idlePollInterval = std::chrono::microseconds(200);

/// Whether every executor is idle, with the earliest next call among them.
bool allIdle(std::initializer_list<TimerExecutor*> executors, std::optional<TimerClock::TimePoint>& earliest) {
    earliest.reset();
    for (TimerExecutor* executor : executors) {
        std::optional<TimerClock::TimePoint> next;
        // A false return leaves earliest half gathered, so callers read it only after true.
        if (!executor->idle(next)) return false;
        // With next calls at 5 s, none and 3 s, earliest ends as 3 s.
        if (next && (!earliest || *next < *earliest)) earliest = next;
    }
    return true;
}

} // namespace

ManualTimerClock::ManualTimerClock(TimePoint start) : now_(start) {}

TimerClock::TimePoint ManualTimerClock::now() const noexcept {
    const std::lock_guard lock(mutex_);
    return now_;
}

void ManualTimerClock::subscribe(const void* key, Wake wake) {
    const std::lock_guard lock(mutex_);
    subscribers_[key] = std::move(wake);
}

void ManualTimerClock::unsubscribe(const void* key) noexcept {
    const std::lock_guard lock(mutex_);
    subscribers_.erase(key);
}

void ManualTimerClock::advance(time::Duration by) {
    // Ignoring zero and negative steps keeps the time from going back; no executor is woken
    // either.
    if (by.count() <= 0) return;
    {
        const std::lock_guard lock(mutex_);
        now_ += by.chrono();
    }
    wakeAll();
}

void ManualTimerClock::wakeAll() {
    std::vector<Wake> wakes;
    {
        const std::lock_guard lock(mutex_);
        for (const auto& [key, wake] : subscribers_) wakes.push_back(wake);
    }
    // Called without the clock's lock: a wake takes the executor's.
    for (const Wake& wake : wakes) wake();
}

bool ManualTimerClock::waitIdle(std::initializer_list<TimerExecutor*> executors, time::Duration limit) {
    std::optional<TimePoint> earliest;
    const auto end = std::chrono::steady_clock::now() + limit.chrono();
    while (!allIdle(executors, earliest)) {
        // The deadline is tested after the idle check, so a limit of zero still gets one look.
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(idlePollInterval);
    }
    return true;
}

std::optional<TimerClock::TimePoint> ManualTimerClock::advanceToNextCall(std::initializer_list<TimerExecutor*> executors,
                                                                         time::Duration limit) {
    std::optional<TimePoint> earliest;
    const auto end = std::chrono::steady_clock::now() + limit.chrono();
    while (!allIdle(executors, earliest)) {
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(idlePollInterval);
    }
    // All are idle with no timer due: the time stays and nobody is woken.
    if (!earliest) return std::nullopt;
    {
        const std::lock_guard lock(mutex_);
        // A call time already reached leaves now_ alone, but the wakes still go out and that time
        // is returned.
        if (*earliest > now_) now_ = *earliest;
    }
    wakeAll();
    return earliest;
}

} // namespace quarn::async
