/*
 * Every operation updates fd_ before closing, so a descriptor is given up before it is closed.
 */
#include "quarnLib/io/Fd.h"

#include <unistd.h>

#include <cerrno>

namespace quarn::io {

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int Fd::close() noexcept {
    const int fd = release();
    if (fd < 0) return 0;
    return ::close(fd) == 0 ? 0 : errno;
}

void Fd::reset(int fd) noexcept {
    const int held = fd_;
    fd_ = fd < 0 ? -1 : fd;
    // Resetting to the descriptor already held must not close it.
    if (held >= 0 && held != fd_) ::close(held);
}

} // namespace quarn::io
