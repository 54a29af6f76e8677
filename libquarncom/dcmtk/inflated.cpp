#include "libquarncom/dcmtk/inflated.h"

#include "quarnLib/async/currentStop.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/string/format.h"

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
        giveBack();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

InflatedBudget::Share::~Share() { giveBack(); }

void InflatedBudget::Share::giveBack() noexcept {
    if (budget_ != nullptr && bytes_ > 0) budget_->giveBack(bytes_);
    budget_ = nullptr;
    bytes_ = 0;
}

quarn::ErrorOr<InflatedBudget::Share> InflatedBudget::take(std::size_t bytes, IfBudgetFull ifFull) noexcept {
    return quarn::guarded([&]() -> quarn::ErrorOr<Share> {
        if (bytes == 0) return Share();
        const auto full = [&] {
            return quarn::Error(quarn::error::systemCode(ENOMEM),
                                quarn::string::format("Inflated data sets held would pass {} MiB",
                                                      capacity_ / (1024 * 1024)));
        };
        std::unique_lock lock(mutex_);
        if (waiting_.empty() && bytes <= capacity_ - held_) {
            held_ += bytes;
            return Share(this, bytes);
        }
        if (ifFull == IfBudgetFull::Fail || bytes > capacity_) return full();
        const auto turn = waiting_.insert(waiting_.end(), bytes);
        const auto served = [&] { return waiting_.begin() == turn && bytes <= capacity_ - held_; };
        while (!changed_.wait_for(lock, stopCheckInterval, served)) {
            if (quarn::async::currentStopWanted()) {
                // The takes behind this one may fit now.
                waiting_.erase(turn);
                changed_.notify_all();
                return quarn::Error(quarn::error::systemCode(ECANCELED),
                                    quarn::string::Str("Stopped while waiting for inflated data sets to go"));
            }
        }
        waiting_.erase(turn);
        held_ += bytes;
        // The next take in line may fit in what is left.
        changed_.notify_all();
        return Share(this, bytes);
    });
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
    changed_.notify_all();
}

InflatedBudget& inflatedBudget() noexcept {
    // Never destroyed: a loaded object that outlives the statics still gives its
    // share back.
    static InflatedBudget* const budget = new InflatedBudget(maxInflatedBytesHeld);
    return *budget;
}

} // namespace quarncom
