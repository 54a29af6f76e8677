#pragma once
// quarn::async::internal::ExclusiveMutex: the recursive lock of every execution
// object and of the global lock, with a small record of who holds it.
//
// The record (depth, OS thread id of the holder, location of the outermost
// acquisition that named one) is kept for inspection in memory dumps and in tests;
// nothing decides on it. The depth is raised after the mutex is acquired and
// lowered before it is released, so it never exceeds the holder's real depth.
// The location is not cleared on release.
//
// The plain lock/unlock/try_lock make it usable with std::unique_lock and with
// std::condition_variable_any; lock sites record where they lock with
// lock(location) and adopt the lock into a std::unique_lock (see lockAt).

#include "quarnLib/time/Duration.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <source_location>

namespace quarn::async::internal {

/// The operating-system id of the calling thread (gettid), cached per thread.
std::uint32_t currentThreadId() noexcept;

/// Ends the program: the caller of an operation that needs the lock does not hold it.
[[noreturn]] void fatalNotHolder(const std::source_location& location) noexcept;

template <class M = std::recursive_timed_mutex>
class ExclusiveMutex {
public:
    using Lock = std::unique_lock<ExclusiveMutex>;

    /// Re-acquires, when it ends, the levels that unlockAll released (plain lock,
    /// no location). Movable, not copyable.
    class Relock {
    public:
        Relock(ExclusiveMutex& mutex, std::uint32_t count) noexcept : mutex_(&mutex), count_(count) {}
        Relock(Relock&& o) noexcept : mutex_(o.mutex_), count_(o.count_), engaged_(std::exchange(o.engaged_, false)) {}
        Relock& operator=(Relock&&) = delete;
        Relock(const Relock&) = delete;
        Relock& operator=(const Relock&) = delete;
        ~Relock() {
            if (!std::exchange(engaged_, false)) return;
            for (std::uint32_t i = 0; i < count_; ++i) mutex_->lock();
        }
        /// The number of levels released.
        std::uint32_t count() const noexcept { return count_; }

    private:
        ExclusiveMutex* mutex_;
        std::uint32_t count_;
        bool engaged_ = true;
    };

    ExclusiveMutex() noexcept = default;
    ExclusiveMutex(const ExclusiveMutex&) = delete;
    ExclusiveMutex& operator=(const ExclusiveMutex&) = delete;

    /// Blocks until the lock is held; the holder takes one more level at once.
    void lock() {
        mutex_.lock();
        acquired(nullptr);
    }

    /// As lock; the outermost acquisition records the location.
    void lock(const std::source_location& location) {
        mutex_.lock();
        acquired(&location);
    }

    /// lock(location) adopted into a unique lock.
    [[nodiscard]] Lock lockAt(const std::source_location& location = std::source_location::current()) {
        lock(location);
        return Lock(*this, std::adopt_lock);
    }

    bool try_lock() {
        if (!mutex_.try_lock()) return false;
        acquired(nullptr);
        return true;
    }

    /// Releases one level.
    void unlock() {
        if (holderCount_.load() == 1) holderThreadId_.store(0);
        holderCount_.fetch_sub(1);
        mutex_.unlock();
    }

    /// One attempt without waiting; empty when another thread holds the lock.
    std::optional<Lock> tryLock(const std::source_location& location = std::source_location::current()) {
        if (!mutex_.try_lock()) return std::nullopt;
        acquired(&location);
        return std::optional<Lock>(std::in_place, *this, std::adopt_lock);
    }

    /// Waits up to `duration` for the lock; zero or less makes one attempt.
    /// Empty when the lock was not taken in time.
    std::optional<Lock> tryLockFor(time::Duration duration,
                                   const std::source_location& location = std::source_location::current()) {
        using Clock = std::chrono::steady_clock;
        // A free lock, or one the caller holds, is taken without a timed wait.
        if (auto lock = tryLock(location); lock || duration.count() <= 0) return lock;
        const auto start = Clock::now();
        const auto room = Clock::time_point::max() - start;
        const auto deadline = duration.chrono() >= room ? Clock::time_point::max() : start + duration.chrono();
        do {
            if (tryLockUntil(deadline)) {
                acquired(&location);
                return std::optional<Lock>(std::in_place, *this, std::adopt_lock);
            }
        } while (Clock::now() - start < duration.chrono());
        return std::nullopt;
    }

    /// Releases every level the caller holds (`all`) or every level but one; the
    /// Relock takes them back when it ends. The caller must hold the lock.
    [[nodiscard]] Relock unlockAll(bool all,
                                   const std::source_location& location = std::source_location::current()) {
        if (holderThreadId_.load() != currentThreadId()) fatalNotHolder(location);
        const std::int32_t n = holderCount_.load();
        const std::uint32_t count = static_cast<std::uint32_t>(all ? n : n - 1);
        for (std::uint32_t i = 0; i < count; ++i) unlock();
        return Relock(*this, count);
    }

    /// Levels held; 0 when free.
    std::int32_t holderCount() const noexcept { return holderCount_.load(); }
    /// OS thread id of the holder; 0 when free.
    std::uint32_t holderThreadId() const noexcept { return holderThreadId_.load(); }
    /// True when the calling thread holds the lock.
    bool heldByCaller() const noexcept { return holderThreadId_.load() == currentThreadId(); }
    /// The outermost located acquisition; read it while holding the lock.
    std::source_location holderLocation() const noexcept { return holderLocation_; }

private:
    bool tryLockUntil(std::chrono::steady_clock::time_point deadline) {
#if defined(__SANITIZE_THREAD__)
        // g++ 12's ThreadSanitizer does not intercept pthread_mutex_clocklock, which
        // a steady_clock deadline waits in: it would miss the lock being taken and
        // report its unlock as the unlock of a free mutex. Under it the wait goes in
        // short system_clock slices (pthread_mutex_timedlock, which it sees); the
        // caller's loop still ends at the steady deadline.
        const auto left = deadline - std::chrono::steady_clock::now();
        const auto slice = std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(10));
        return mutex_.try_lock_until(std::chrono::system_clock::now() + slice);
#else
        return mutex_.try_lock_until(deadline);
#endif
    }

    void acquired(const std::source_location* location) noexcept {
        if (holderCount_.fetch_add(1) == 0) holderThreadId_.exchange(currentThreadId());
        if (location != nullptr && holderCount_.load() == 1) holderLocation_ = *location;
    }

    M mutex_;
    std::atomic<std::int32_t> holderCount_{0};
    std::atomic<std::uint32_t> holderThreadId_{0};
    std::source_location holderLocation_{};
};

} // namespace quarn::async::internal
