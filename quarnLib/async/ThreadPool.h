#pragma once
// quarn::async::ThreadPool: a fixed number of slots, each with a named worker
// thread, handed out one piece of work at a time as a Reservation.
//
// `allocate` waits for a free slot (`tryAllocate` does not), gives the slot's
// thread the callable and returns a Reservation. The slot's thread runs the work
// inside a stop scope named "<pool>_<work name>" whose token is the
// reservation's, so the work sees `Reservation::stop` as its own stop request.
// A Reservation ends with `join` (wait, free the slot, return the work's
// outcome), `stop` (ask the work to stop, then join; also what its destructor
// does) or `detach` (the slot frees itself when the work ends).
//
// Slot threads are named "<pool>_<index>". With idle exit on, a slot's thread is
// started when the slot is first reserved and ends after `idleTimeout` without
// work; otherwise every slot thread starts in `init`. Released slots go to the
// front of the free list, so the most recently used slot is handed out next.
//
// Work handed to a slot whose thread sees a stop (its own, or the global stop)
// before running it is not run: it ends at once with StopRequested, so joining
// its reservation never hangs. A reservation may outlive `deinit`; it then
// refers only to its own slot's state.

#include "quarnLib/async/BlockingQueue.h"
#include "quarnLib/async/internal/ExclusiveMutex.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/time/Duration.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <vector>

namespace quarn::async {

class Thread;

class ThreadPool {
public:
    struct Options {
        std::uint64_t maxThreads = 10;
        bool idleExit = true;
        time::Duration idleTimeout = time::Duration(std::chrono::seconds(20));
    };

    /// The state of one slot; shared by the pool, its thread and its reservation.
    struct Control;

    class Reservation {
    public:
        Reservation() noexcept = default;
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&& other) noexcept;
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        /// A reservation that still holds its slot is stopped (see stop).
        ~Reservation();

        /// Requests stop for the work, then joins. InvalidState "Thread reservation
        /// is not valid" when the reservation holds no slot.
        Error stop() noexcept;
        /// Waits for the work to end, frees the slot and returns the work's outcome.
        Error join() noexcept;
        /// Lets the work finish on its own; the reservation is empty afterwards.
        void detach(const std::source_location& location = std::source_location::current()) noexcept;
        /// Only requests stop on the work's stop source.
        void requestStop() noexcept;

        /// Whether the reservation holds a slot.
        bool valid() const noexcept { return control_ != nullptr; }
        /// The slot thread's OS id; 0 without a slot (or before its thread ran).
        std::uint32_t threadId() const noexcept;
        std::uint32_t index() const noexcept { return index_; }

        /// The slot thread's id in decimal.
        string::Str __toString() const;

    private:
        friend class ThreadPool;
        Reservation(std::shared_ptr<Control> control, ThreadPool* pool, std::uint32_t index) noexcept;

        std::shared_ptr<Control> control_;
        ThreadPool* pool_ = nullptr;
        bool bound_ = false;
        std::uint32_t index_ = 0;
    };

    explicit ThreadPool(string::Str name, std::optional<Options> options = std::nullopt);
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    /// Stops and joins the slot threads (without the steps of deinit).
    ~ThreadPool();

    /// Creates the slots (and, without idle exit, starts their threads).
    Error init(std::optional<Options> options = std::nullopt) noexcept;
    /// Waits for a free slot and hands it `work`. StopRequested "Shutdown of thread
    /// pool" after deinit; Cancelled "Queue was cancelled" when the caller's stop
    /// was requested.
    ErrorOr<Reservation> allocate(std::function<void()> work, string::Str name,
                                  const std::source_location& location = std::source_location::current()) noexcept;
    /// As allocate, without waiting for a slot: TryFail "Empty" when none is free,
    /// TryFail "Lock held" when the free list's lock is not taken within `wait`.
    ErrorOr<Reservation> tryAllocate(std::function<void()> work, string::Str name, time::Duration wait,
                                     const std::source_location& location = std::source_location::current()) noexcept;
    /// Fails every waiting and later allocation, stops and joins the slot threads
    /// and drops the slots.
    void deinit() noexcept;

    const string::Str& name() const noexcept { return name_; }
    const Options& options() const noexcept { return options_; }

    /// The pool's name, "-" and its number of slots, e.g. "DefThrPool-5".
    string::Str __toString() const;

private:
    ErrorOr<Reservation> allocateInternal(std::uint32_t index, std::function<void()> work, string::Str name,
                                          const std::source_location& location) noexcept;
    Error release(Reservation& reservation, Lock& controlLock) noexcept;
    void threadLoop(const std::shared_ptr<Control>& control);
    string::Str threadName(std::uint32_t index) const;
    std::unique_ptr<Thread> makeThread(const std::shared_ptr<Control>& control, std::uint32_t index);

    Options options_;
    string::Str name_;
    Queue<std::uint32_t> freeSlots_;
    std::map<std::uint32_t, std::shared_ptr<Control>> controls_;
    std::vector<std::unique_ptr<Thread>> threads_;
    /// threads_.size(), readable without the lock (slot threads log the pool's text).
    std::atomic<std::size_t> slotCount_{0};
    internal::Mutex mutex_;
};

} // namespace quarn::async
