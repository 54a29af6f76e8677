#pragma once
// quarn::io::Fd: the owner of one open file descriptor.
//
// An Fd closes the descriptor it holds when it ends, when another descriptor is
// moved or reset into it, or when close() is called; -1 holds nothing. It is
// move-only: a moved-from Fd holds nothing and closes nothing, so a descriptor is
// closed exactly once. Every descriptor the library opens (files, pipes, process
// descriptors, inotify, signalfd, eventfd, sockets) is held by one, from the
// call that opens it:
//
//   io::Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!fd.valid()) return error::systemCode();
//
// Like close(2) itself, an Fd is not synchronised: one thread at a time uses it.

namespace quarn::io {

class Fd {
public:
    /// Holds nothing.
    Fd() noexcept = default;
    /// Takes over `fd` (any negative value holds nothing).
    explicit Fd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}

    /// Takes over `other`'s descriptor; `other` then holds nothing.
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    /// Closes the descriptor held, then takes over `other`'s.
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    /// Closes the descriptor held; the result of close(2) is not looked at.
    ~Fd() { reset(); }

    /// The descriptor, or -1. It stays owned by this Fd.
    int get() const noexcept { return fd_; }
    /// Whether a descriptor is held.
    bool valid() const noexcept { return fd_ >= 0; }

    /// Closes now and holds nothing afterwards. Returns 0, or the errno of
    /// close(2): the descriptor is released even then (EINTR and EIO included) and
    /// is never closed a second time. Holding nothing returns 0.
    int close() noexcept;

    /// Gives up the descriptor without closing it; the caller owns it then.
    [[nodiscard]] int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    /// Closes the descriptor held (result not looked at) and takes over `fd`.
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

} // namespace quarn::io
