/*
 * Turns wakes from threads, signal handlers and stop tokens into a readable eventfd. Each wake
 * adds 1 to the kernel's counter, and drain reads the counter back to zero.
 */
#include "quarnLib/async/StopWake.h"

#include "quarnLib/error/systemCode.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

namespace quarn::async {

StopWake::StopWake() noexcept : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_.valid()) error_ = error::systemCode();
}

StopWake::~StopWake() { callbacks_.clear(); }

void StopWake::wake() const noexcept {
    if (!fd_.valid()) return;
    const int savedErrno = errno;
    const std::uint64_t one = 1;
    // A write of 1 fails only when the counter would overflow, which means a
    // wake is pending anyway.
    while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    errno = savedErrno;
}

bool StopWake::drain() noexcept {
    if (!fd_.valid()) return false;
    std::uint64_t count = 0;
    ssize_t n;
    while ((n = ::read(fd_.get(), &count, sizeof count)) < 0 && errno == EINTR) {
    }
    // Three wakes give one read with count 3, so one drain takes them all; with none pending the
    // non-blocking read fails and the result is false.
    return n == static_cast<ssize_t>(sizeof count) && count > 0;
}

bool StopWake::bind(const std::stop_token& token) noexcept {
    if (!fd_.valid()) return false;
    if (!token.stop_possible()) return true;
    try {
        // A stop_callback cannot be moved, hence a list built in place.
        callbacks_.emplace_back(token, Waker{this});
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

} // namespace quarn::async
