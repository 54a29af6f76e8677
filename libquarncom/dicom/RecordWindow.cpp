/*
 * Counts held-back records under one mutex, so threads sharing a window lose none.
 */
#include "libquarncom/dicom/RecordWindow.h"

#include <utility>

namespace edge::dicom {

std::optional<std::uint64_t> RecordWindow::pass(TimePoint now) noexcept {
    const std::lock_guard lock(mutex_);
    if (stamp_ && now - *stamp_ <= length) {
        ++heldBack_;
        return std::nullopt;
    }
    // Only a passing record moves the stamp, so held-back ones never extend the window.
    stamp_ = now;
    return std::exchange(heldBack_, 0);
}

std::uint64_t RecordWindow::close() noexcept {
    const std::lock_guard lock(mutex_);
    stamp_.reset();
    return std::exchange(heldBack_, 0);
}

} // namespace edge::dicom
