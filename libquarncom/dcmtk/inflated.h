#pragma once
// The inflated bytes of the deflated data sets that the process holds loaded,
// bounded together.
//
// The toolkit holds every value of a deflated data set in memory for as long as
// it is loaded (nesting.h): up to maxInflatedDataSetBytes of it, from a few
// hundred kilobytes received. Every thread that loads one (the listener's
// associations and processing threads, the watched folder's, the routings) may
// hold one at the same moment, so the loads of load.h take each one's inflated
// size from one budget of maxInflatedBytesHeld, before the toolkit inflates it,
// and give it back when the loaded object goes. A load that does not fit waits
// its turn, for as long as it takes or for a bounded time (where its caller must
// answer soon), or fails at once; one that fails does so as a condition of the
// system. A thread that holds a share does not wait for another.
//
// The order of the takes. Those that wait queue in the order they came. A take
// that fits in what is free is served, even past takes that wait ahead of it
// and do not fit yet, so that a small data set is not held up by a large one
// that cannot be served anyway; but once the take in front of the queue has
// been in front for passLimit, nothing passes it any more, and it is served as
// soon as the shares already held have given back enough (no share is taken
// meanwhile, and each is held for one load). So a small take waits behind at most the one
// large take in front, for no longer than that one takes to be served; a large
// take, however many small ones come, is served within passLimit and the time
// the loads held take to end, once per take ahead of it in the queue. One data
// set never needs more than the whole budget, so every wait ends. Data sets
// that are not deflated take nothing.
//
//     auto share = quarncom::inflatedBudget().take(bytes, quarncom::IfBudgetFull::waitUpTo(10s));
//     if (!share.hasValue()) return std::move(share).error();   // ENOMEM: try again later
//     ... load; *share goes with the loaded object

#include "libquarncom/dcmtk/nesting.h"
#include "quarnLib/error/ErrorOr.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>

namespace quarncom {

/// The most inflated bytes that the deflated data sets loaded at one time hold
/// together, in the whole process: 512 MiB, two of the largest accepted.
inline constexpr std::size_t maxInflatedBytesHeld = 512u * 1024 * 1024;
static_assert(maxInflatedDataSetBytes <= maxInflatedBytesHeld, "one data set must fit in the budget");

/// How long a take that does not fit at once waits for its turn before it
/// fails: IfBudgetFull::Wait for as long as it takes, IfBudgetFull::Fail not at
/// all, IfBudgetFull::waitUpTo(limit) up to `limit`.
class IfBudgetFull {
public:
    static const IfBudgetFull Wait;
    static const IfBudgetFull Fail;
    static constexpr IfBudgetFull waitUpTo(std::chrono::milliseconds limit) noexcept { return IfBudgetFull(limit); }

    /// The longest wait; none: no limit.
    constexpr std::optional<std::chrono::milliseconds> limit() const noexcept { return limit_; }

private:
    constexpr explicit IfBudgetFull(std::optional<std::chrono::milliseconds> limit) noexcept : limit_(limit) {}

    std::optional<std::chrono::milliseconds> limit_;
};

inline constexpr IfBudgetFull IfBudgetFull::Wait{std::nullopt};
inline constexpr IfBudgetFull IfBudgetFull::Fail{std::chrono::milliseconds(0)};

/// How long the take in front of the waiting ones may be passed by takes that
/// fit (the header's order of the takes).
inline constexpr std::chrono::milliseconds defaultPassLimit(2000);

/// A count of bytes shared out up to a capacity. Thread-safe.
class InflatedBudget {
public:
    /// Bytes taken from a budget, given back when it goes. Moves only.
    class Share {
    public:
        /// Holds nothing.
        Share() noexcept = default;
        Share(Share&& other) noexcept;
        Share& operator=(Share&& other) noexcept;
        ~Share();

        std::size_t bytes() const noexcept { return bytes_; }

    private:
        friend class InflatedBudget;
        Share(InflatedBudget* budget, std::size_t bytes) noexcept : budget_(budget), bytes_(bytes) {}
        void giveBack() noexcept;

        InflatedBudget* budget_ = nullptr;
        std::size_t bytes_ = 0;
    };

    /// A budget of `capacity` bytes whose front waiting take may be passed for
    /// `passLimit`.
    explicit InflatedBudget(std::size_t capacity, std::chrono::milliseconds passLimit = defaultPassLimit) noexcept
        : capacity_(capacity), passLimit_(passLimit) {}
    InflatedBudget(const InflatedBudget&) = delete;
    InflatedBudget& operator=(const InflatedBudget&) = delete;

    /// Takes `bytes`: at once when they fit in what is free and the take in
    /// front of the waiting ones has not been in front for passLimit yet (0 bytes
    /// always); otherwise it waits its turn (the header's order) as `ifFull` says.
    /// Errors, in the system category (error::isSystemFailure: nothing is wrong
    /// with the data): ENOMEM "Inflated data sets held would pass N MiB" for a
    /// take that fails at once (or that could never fit), ENOMEM "Inflated data
    /// sets held would pass N MiB: <bytes> waited <limit> for room" for a wait
    /// that reached its limit, ECANCELED when the thread is asked to stop while it
    /// waits (quarn::async::currentStopWanted). Never throws.
    quarn::ErrorOr<Share> take(std::size_t bytes, IfBudgetFull ifFull) noexcept;

    /// The bytes held by shares now.
    std::size_t held() const noexcept;
    /// How many takes wait now.
    std::size_t waiting() const noexcept;
    std::size_t capacity() const noexcept { return capacity_; }

private:
    using Clock = std::chrono::steady_clock;
    using Turn = std::list<std::size_t>::iterator;

    /// Whether a take of `bytes` may be served now; `turn` is its place in the
    /// queue, or the end for a take that does not wait yet. Under the lock.
    bool mayServe(std::size_t bytes, Turn turn, Clock::time_point now) const noexcept;
    /// Takes the waiting take at `turn` out of the queue. Under the lock.
    void leave(Turn turn) noexcept;
    void giveBack(std::size_t bytes) noexcept;

    const std::size_t capacity_;
    const std::chrono::milliseconds passLimit_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t held_ = 0;
    /// The bytes of the waiting takes in the order they came.
    std::list<std::size_t> waiting_;
    /// Since when the front of `waiting_` has been in front.
    Clock::time_point frontSince_;
};

/// The process's budget, of maxInflatedBytesHeld; it lives as long as the
/// process.
InflatedBudget& inflatedBudget() noexcept;

} // namespace quarncom
