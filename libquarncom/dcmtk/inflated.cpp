/*
 * Shares a fixed number of bytes among threads: a take raises the held count at once, or queues
 * until it is served, reaches its limit or its thread is asked to stop. The count, the queue and
 * the time its front got there change only under one mutex. A served take yields a Share that
 * lowers the count when it goes; that, like leaving the queue, wakes the waiting takes to check
 * again.
 */
#include "libquarncom/dcmtk/inflated.h"

#include "quarnLib/async/currentStop.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/string/format.h"
#include "quarnLib/time/Duration.h"
#include "quarnLib/util/Size.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

namespace quarncom {

namespace {

/// How often a waiting take looks whether its thread is asked to stop; the
/// bytes it waits for wake it at once.
constexpr std::chrono::milliseconds stopCheckInterval(100);

} // namespace

InflatedBudget::Share::Share(Share&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

InflatedBudget::Share& InflatedBudget::Share::operator=(Share&& other) noexcept {
    if (this != &other) {
        // The bytes held so far go back first; overwriting the fields alone would leave them
        // counted for good.
        giveBack();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

InflatedBudget::Share::~Share() { giveBack(); }

void InflatedBudget::Share::giveBack() noexcept {
    // An emptied share skips the mutex, which take relies on: it still holds the lock when its
    // moved-from temporary is destroyed.
    if (budget_ != nullptr && bytes_ > 0) budget_->giveBack(bytes_);
    budget_ = nullptr;
    bytes_ = 0;
}

quarn::ErrorOr<InflatedBudget::Share> InflatedBudget::take(std::size_t bytes, IfBudgetFull ifFull) noexcept {
    return quarn::guarded([&]() -> quarn::ErrorOr<Share> {
        if (bytes == 0) return Share();
        const auto full = [&](quarn::string::Str after) {
            return quarn::Error(quarn::error::systemCode(ENOMEM),
                                quarn::string::format("Inflated data sets held would pass {} MiB{}",
                                                      capacity_ / (1024 * 1024), after));
        };
        std::unique_lock lock(mutex_);
        const Clock::time_point start = Clock::now();
        if (mayServe(bytes, waiting_.end(), start)) {
            held_ += bytes;
            return Share(this, bytes);
        }
        const std::optional<std::chrono::milliseconds> limit = ifFull.limit();
        // A take above the capacity fails even without a limit, because no amount given back could
        // make it fit.
        if ((limit && *limit <= std::chrono::milliseconds::zero()) || bytes > capacity_) return full({});
        const Clock::time_point deadline = limit ? start + *limit : Clock::time_point::max();
        const Turn turn = waiting_.insert(waiting_.end(), bytes);
        if (turn == waiting_.begin()) frontSince_ = start;
        // Room is tested before the stop request and the deadline, so a take that fits when it
        // wakes is served even if its time is up.
        for (Clock::time_point now = start; !mayServe(bytes, turn, now); now = Clock::now()) {
            if (quarn::async::currentStopWanted()) {
                leave(turn);
                return quarn::Error(quarn::error::systemCode(ECANCELED),
                                    quarn::string::Str("Stopped while waiting for inflated data sets to go"));
            }
            if (now >= deadline) {
                leave(turn);
                return full(quarn::string::format(": {} waited {} for room", quarn::util::Size(bytes).__render(),
                                                  quarn::time::Duration(*limit)));
            }
            // Woken as soon as bytes are given back or the queue moves.
            changed_.wait_until(lock, std::min(now + stopCheckInterval, deadline));
        }
        leave(turn);
        held_ += bytes;
        return Share(this, bytes);
    });
}

bool InflatedBudget::mayServe(std::size_t bytes, Turn turn, Clock::time_point now) const noexcept {
    // held_ never exceeds capacity_, so the subtraction cannot wrap, while held_ + bytes could.
    // With 300 of 512 MiB held, 212 are free: a front take of 256 waits on, and one of 100 may
    // pass it until passLimit_ is over.
    if (bytes > capacity_ - held_) return false;
    if (waiting_.empty() || turn == waiting_.begin()) return true;
    // Passing the front take for passLimit at most keeps it from starving.
    return now - frontSince_ < passLimit_;
}

void InflatedBudget::leave(Turn turn) noexcept {
    // The next take's time in front starts now, not when it queued, so it too may be passed for a
    // full passLimit_.
    if (turn == waiting_.begin()) frontSince_ = Clock::now();
    waiting_.erase(turn);
    // The new front, or a take behind this one, may be served now.
    changed_.notify_all();
}

std::size_t InflatedBudget::held() const noexcept {
    const std::lock_guard lock(mutex_);
    return held_;
}

std::size_t InflatedBudget::waiting() const noexcept {
    const std::lock_guard lock(mutex_);
    return waiting_.size();
}

void InflatedBudget::giveBack(std::size_t bytes) noexcept {
    {
        const std::lock_guard lock(mutex_);
        held_ -= bytes;
    }
    // Notified after unlocking, so that a woken take need not block on the mutex held here.
    changed_.notify_all();
}

InflatedBudget& inflatedBudget() noexcept {
    // Never destroyed: a loaded object that outlives the statics still gives its
    // share back.
    static InflatedBudget* const budget = new InflatedBudget(maxInflatedBytesHeld);
    return *budget;
}

} // namespace quarncom
