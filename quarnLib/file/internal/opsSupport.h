#pragma once
// Helpers shared by the file-system operations: an owned descriptor and the
// making of system errors. Not part of the public interface.

#include "quarnLib/error/Error.h"
#include "quarnLib/string/Str.h"

#include <unistd.h>

#include <cerrno>

#include <source_location>
#include <system_error>
#include <utility>

namespace quarn::file::internal::ops {

/// An open descriptor, closed when the object ends; -1 holds nothing.
class Fd {
public:
    Fd() noexcept = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    /// Closes now; returns 0 or the errno of close(2).
    int close() noexcept {
        const int fd = std::exchange(fd_, -1);
        if (fd < 0) return 0;
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

/// A system error code for an errno value.
inline std::error_code systemCode(int err) noexcept { return {err, std::system_category()}; }

/// The code of a standard file-system failure in the system category (the
/// standard library reports some of them in the generic one).
inline std::error_code systemCode(const std::error_code& ec) noexcept {
    return ec.category() == std::generic_category() ? systemCode(ec.value()) : ec;
}

/// A logged Error with a system code.
inline Error systemError(const std::error_code& code, string::Str message, const std::source_location& location) {
    return Error(systemCode(code), std::move(message), std::nullopt, location);
}
inline Error systemError(int err, string::Str message, const std::source_location& location) {
    return Error(systemCode(err), std::move(message), std::nullopt, location);
}

} // namespace quarn::file::internal::ops
