#pragma once
// edge::dicom::RecordWindow: lets a kind of record through at most once in
// 600 s, so that a peer (or a file) that causes it at any rate cannot flood the
// log.
//
//     RecordWindow window;
//     if (const auto heldBack = window.pass(std::chrono::steady_clock::now()))
//         QUARN_LOG(warn, "...", *heldBack, "more since the last record");
//
// A window can also end before its time, where the records of a kind belong to
// something that ends (one load of a file): close gives the count held back.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace edge::dicom {

class RecordWindow {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    /// How long after a record that passed the next one is held back; a record
    /// exactly this long after it is still held back.
    static constexpr std::chrono::seconds length{600};

    /// Whether a record at `now` passes: the first one does, and then the first
    /// one more than `length` after the last that passed. When it passes: how
    /// many were held back since the last that passed, and the window starts
    /// again at `now`; otherwise nothing, and it counts as held back. Any thread.
    std::optional<std::uint64_t> pass(TimePoint now) noexcept;

    /// Ends the window now: how many were held back since the last record that
    /// passed (0 when none was), and the next record passes as the first one
    /// does. Any thread.
    std::uint64_t close() noexcept;

private:
    std::mutex mutex_;
    std::optional<TimePoint> stamp_;
    std::uint64_t heldBack_ = 0;
};

} // namespace edge::dicom
