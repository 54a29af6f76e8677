#pragma once
// quarn::async::internal::TimerContext: the state of one timer, shared between
// its executor and its handle. Every field but the atomics is guarded by the
// executor's lock, which the context shares.

#include "quarnLib/async/ConditionMutex.h"
#include "quarnLib/async/ThreadPool.h"
#include "quarnLib/async/TimerOptions.h"
#include "quarnLib/async/TimerState.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/time/Duration.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <stop_token>

namespace quarn::async::internal {

struct TimerContext {
    using Callback = std::function<Error()>;
    using SteadyTime = std::chrono::steady_clock::time_point;

    /// `owner` is the executor's lock and condition; the context keeps it alive,
    /// so a handle may outlive its executor.
    TimerContext(std::shared_ptr<ConditionMutex> owner, std::uint64_t id, string::Str name, Callback callback,
                 time::Duration delay, TimerOptions options, std::source_location location)
        : owner_(std::move(owner)), cm(*owner_), id(id), name(std::move(name)), callback(std::move(callback)),
          delay(delay), options(options), location(location) {}

    TimerContext(const TimerContext&) = delete;
    TimerContext& operator=(const TimerContext&) = delete;

private:
    std::shared_ptr<ConditionMutex> owner_;

public:
    /// Shares the executor's lock and condition.
    ConditionMutex cm;
    const std::uint64_t id;
    const string::Str name;
    Callback callback;
    /// From the end of a call to the next regular call; the base of retry delays.
    time::Duration delay;
    /// Creation time, then the end of each call.
    SteadyTime lastCompletion = std::chrono::steady_clock::now();
    /// When the first call began.
    std::optional<SteadyTime> firstExecution;
    TimerOptions options;
    std::source_location location;
    /// The reservation of the current or last call.
    std::optional<ErrorOr<ThreadPool::Reservation>> reservation;
    /// Cancellation; its token is the callback's stop token.
    std::stop_source stop;
    /// A pending re-trigger request.
    std::optional<time::Duration> retrigger;
    /// The outcome of the last completed call.
    Error result;
    std::atomic<TimerState> state{TimerState::Started};
    SteadyTime nextCallTime{};
    std::atomic<std::uint32_t> callCount{0};
    std::atomic<std::uint32_t> failureCount{0};
    std::atomic<std::uint32_t> successCount{0};
    std::atomic<std::uint32_t> retryCount{0};
};

} // namespace quarn::async::internal
