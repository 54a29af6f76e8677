/*
 * Turns four process signals into calls of a handler on one dedicated thread. start prepares the
 * signal mask, the SIGPIPE action and both descriptors, then launches the thread, whose loop in
 * receive polls until stopWake_ fires. stop wakes and joins that thread before restore takes the
 * preparations back; a failed start goes through the same restore. mutex_ serialises start and
 * stop, while receive runs without it and relies on the descriptors and handler_ staying unchanged
 * until the join.
 */
#include "quarnLib/plat/internal/SignalReceiver.h"

#include "quarnLib/error/guard.h"
#include "quarnLib/error/systemCode.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

namespace quarn::plat::internal {

namespace {

/// The signals the receiver takes over.
sigset_t receivedSignals() noexcept {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : {SIGINT, SIGHUP, SIGQUIT, SIGTERM}) sigaddset(&set, s);
    return set;
}

[[noreturn]] void throwErrno(int err, const char* what) {
    throw std::system_error(error::systemCode(err), what);
}

} // namespace

// The lambda reads signalFd_ and stopWake_ when the thread runs, not here, so start must fill both
// before it calls thread_.start().
SignalReceiver::SignalReceiver()
    : thread_("Signal Receiver", [this] { receive(signalFd_.get(), stopWake_->fd()); }, std::stop_source()) {}

SignalReceiver::~SignalReceiver() { stop(); }

Error SignalReceiver::start(Handler handler) noexcept {
    return guarded([&]() -> Error {
        const std::lock_guard lock(mutex_);
        if (running_) return Error(std::source_location::current());
        try {
            starter_ = pthread_self();
            const sigset_t set = receivedSignals();
            sigset_t former;
            if (const int err = pthread_sigmask(SIG_BLOCK, &set, &former); err != 0)
                throwErrno(err, "pthread_sigmask");
            // Notes just the signals that were not blocked before: if the caller already blocked
            // SIGHUP, it stays out of this set and restore leaves it blocked.
            sigemptyset(&unblockOnStop_);
            for (const int s : {SIGINT, SIGHUP, SIGQUIT, SIGTERM})
                if (sigismember(&former, s) == 0) sigaddset(&unblockOnStop_, s);

            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            struct sigaction formerPipe {};
            if (sigaction(SIGPIPE, &ignore, &formerPipe) != 0) throwErrno(errno, "sigaction");
            formerPipeAction_ = formerPipe;

            signalFd_.reset(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
            if (!signalFd_.valid()) throwErrno(errno, "signalfd");
            stopWake_.emplace();
            if (!stopWake_->valid()) throwErrno(stopWake_->error().value(), "eventfd");

            handler_ = std::move(handler);
            if (Error e = thread_.start(); e.failed()) {
                restore();
                return e;
            }
            running_ = true;
            return Error(std::source_location::current());
        } catch (...) {
            restore();
            throw;
        }
    });
}

void SignalReceiver::stop() noexcept {
    const std::lock_guard lock(mutex_);
    if (!running_) return;
    stopWake_->wake();
    (void)thread_.stop(true);
    running_ = false;
    restore();
}

void SignalReceiver::restore() noexcept {
    if (signalFd_.valid()) {
        // Signals received after the thread left are dropped, not left pending:
        // unblocking them would run their default action.
        signalfd_siginfo info{};
        // The descriptor is non-blocking, so the read that finds nothing pending fails and ends
        // the loop. This must precede both the close and the unblocking below.
        while (::read(signalFd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        }
    }
    signalFd_.reset();
    stopWake_.reset();
    handler_ = nullptr;
    if (formerPipeAction_) {
        sigaction(SIGPIPE, &*formerPipeAction_, nullptr);
        formerPipeAction_.reset();
    }
    if (pthread_equal(starter_, pthread_self()) != 0) pthread_sigmask(SIG_UNBLOCK, &unblockOnStop_, nullptr);
    sigemptyset(&unblockOnStop_);
}

void SignalReceiver::receive(int signalFd, int stopFd) {
    std::array<pollfd, 2> fds{{{signalFd, POLLIN, 0}, {stopFd, POLLIN, 0}}};
    std::array<signalfd_siginfo, 8> infos{};
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno, "poll");
        }
        // The stop is checked first, so signals that arrive together with it are not handed out;
        // restore discards them.
        if (fds[1].revents != 0) return;
        if (fds[0].revents == 0) continue;
        const ssize_t n = ::read(signalFd, infos.data(), sizeof infos);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            throwErrno(errno, "read signalfd");
        }
        // One read returns up to eight whole records: with 128 bytes each, 256 bytes read make a
        // count of 2.
        const auto count = static_cast<std::size_t>(n) / sizeof(signalfd_siginfo);
        for (std::size_t i = 0; i < count; ++i) handler_(static_cast<int>(infos[i].ssi_signo));
    }
}

} // namespace quarn::plat::internal
