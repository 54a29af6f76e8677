#pragma once
// quarn::async::StopWake: a descriptor that becomes readable when a wait must end.
//
// A thread that sleeps in poll(2) on its own descriptors (a child's pidfd, an
// inotify instance, a signalfd, a socket) puts fd() beside them; wake(), called
// from any thread or from a signal handler, makes fd() readable and so ends the
// poll. A wake made before the poll starts ends it at once: the wake stays until
// drain(). bind() lets a stop request on a std::stop_token wake it.
//
// It holds an eventfd (close-on-exec, non-blocking). Opening it cannot fail in
// practice, but when it does the StopWake is not valid(): fd() is -1, wake() and
// drain() do nothing, and error() holds the system code; a caller that must have
// one turns that into its own Error.
//
// Not movable: the stop callbacks refer to the descriptor. wake() may be called
// concurrently with anything; the other members are used by one thread at a time.

#include "quarnLib/io/Fd.h"

#include <list>
#include <stop_token>
#include <system_error>

namespace quarn::async {

class StopWake {
public:
    /// Opens the eventfd; see valid() and error().
    StopWake() noexcept;
    /// Removes the stop callbacks first, so that none writes to a closed descriptor.
    ~StopWake();
    StopWake(const StopWake&) = delete;
    StopWake& operator=(const StopWake&) = delete;

    /// Whether the eventfd is open.
    bool valid() const noexcept { return fd_.valid(); }
    /// Why opening the eventfd failed (system category, errno); empty when valid.
    std::error_code error() const noexcept { return error_; }

    /// The descriptor to poll for POLLIN, or -1 when not valid.
    int fd() const noexcept { return fd_.get(); }

    /// Makes fd() readable until drain(). Async-signal-safe: one write(2), errno
    /// kept as it was.
    void wake() const noexcept;

    /// Takes back every wake made so far: fd() is no longer readable. Returns
    /// whether there was one.
    bool drain() noexcept;

    /// Wakes when a stop is requested on `token`, at once when it already is. A
    /// token that can never stop is ignored. Each bound token stays bound until
    /// the StopWake ends. Returns false when the binding could not be made (not
    /// valid, or no memory for it): such a stop does not wake.
    bool bind(const std::stop_token& token) noexcept;

private:
    struct Waker {
        const StopWake* wake;
        void operator()() const noexcept { wake->wake(); }
    };

    io::Fd fd_;
    std::error_code error_;
    std::list<std::stop_callback<Waker>> callbacks_;
};

} // namespace quarn::async
