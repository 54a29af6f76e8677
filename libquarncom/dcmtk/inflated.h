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
// its turn (the budget serves those that wait in the order they came) or, where
// its caller must answer at once, fails as a condition of the system. One data
// set never needs more than the whole budget, so a wait ends once the loads
// ahead of it have gone; a thread that holds a share does not wait for another.
// Data sets that are not deflated take nothing.
//
//     auto share = quarncom::inflatedBudget().take(bytes, quarncom::IfBudgetFull::Fail);
//     if (!share.hasValue()) return std::move(share).error();   // ENOMEM: try again later
//     ... load; *share goes with the loaded object

#include "libquarncom/dcmtk/nesting.h"
#include "quarnLib/error/ErrorOr.h"

#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>

namespace quarncom {

/// The most inflated bytes that the deflated data sets loaded at one time hold
/// together, in the whole process: 512 MiB, two of the largest accepted.
inline constexpr std::size_t maxInflatedBytesHeld = 512u * 1024 * 1024;
static_assert(maxInflatedDataSetBytes <= maxInflatedBytesHeld, "one data set must fit in the budget");

/// What a take that does not fit at once does.
enum class IfBudgetFull {
    /// Waits its turn until the bytes are free.
    Wait,
    /// Fails at once.
    Fail
};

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

    explicit InflatedBudget(std::size_t capacity) noexcept : capacity_(capacity) {}
    InflatedBudget(const InflatedBudget&) = delete;
    InflatedBudget& operator=(const InflatedBudget&) = delete;

    /// Takes `bytes`: at once when they fit and nothing waits ahead of them (0
    /// bytes always); otherwise as `ifFull` says, a wait served after those that
    /// came before it. Errors, in the system category (error::isSystemFailure:
    /// nothing is wrong with the data): ENOMEM "Inflated data sets held would pass
    /// N MiB" for a take that fails (or that could never fit), ECANCELED when the
    /// thread is asked to stop while it waits (quarn::async::currentStopWanted).
    /// Never throws.
    quarn::ErrorOr<Share> take(std::size_t bytes, IfBudgetFull ifFull) noexcept;

    /// The bytes held by shares now.
    std::size_t held() const noexcept;
    /// How many takes wait now.
    std::size_t waiting() const noexcept;
    std::size_t capacity() const noexcept { return capacity_; }

private:
    void giveBack(std::size_t bytes) noexcept;

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t held_ = 0;
    /// The waiting takes in the order they came, the one served next in front.
    std::list<std::size_t> waiting_;
};

/// The process's budget, of maxInflatedBytesHeld; it lives as long as the
/// process.
InflatedBudget& inflatedBudget() noexcept;

} // namespace quarncom
