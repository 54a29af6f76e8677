#pragma once
// The receiving end of the process signals SIGINT, SIGHUP, SIGQUIT and SIGTERM.
//
// start blocks the four signals in the calling thread, so that they stay pending
// for the process instead of running their default action, ignores SIGPIPE, and
// starts the thread "Signal Receiver", which reads the pending signals through a
// signalfd and hands each signal number to the handler. Threads inherit the mask
// of the thread that creates them: start must run on the main thread before any
// other thread exists, otherwise such a thread may still take (and die of) one of
// the signals. The thread blocks in poll on the signalfd and on a StopWake that
// stop wakes; it never wakes on a timer.
//
// Other signals are left alone.

#include "quarnLib/async/StopWake.h"
#include "quarnLib/async/Thread.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/io/Fd.h"

#include <csignal>
#include <functional>
#include <mutex>
#include <optional>
#include <pthread.h>

namespace quarn::plat::internal {

class SignalReceiver {
public:
    /// Called on the receiver thread with each signal number, in arrival order.
    using Handler = std::function<void(int signalNumber)>;

    SignalReceiver();
    /// Stops as stop does.
    ~SignalReceiver();
    SignalReceiver(const SignalReceiver&) = delete;
    SignalReceiver& operator=(const SignalReceiver&) = delete;

    /// Blocks the signals, ignores SIGPIPE and starts the thread. Does nothing
    /// while running; on a failure everything changed so far is undone.
    Error start(Handler handler) noexcept;

    /// Stops and joins the thread, discards the signals still pending, unblocks
    /// the signals that start blocked (in the calling thread, when it is the one
    /// that called start) and restores the former SIGPIPE action. Does nothing
    /// when not running.
    void stop() noexcept;

private:
    void receive(int signalFd, int stopFd);
    void restore() noexcept;

    std::mutex mutex_;
    bool running_ = false;
    Handler handler_;
    io::Fd signalFd_;
    /// Set while running; stop wakes it.
    std::optional<async::StopWake> stopWake_;
    async::Thread thread_;
    sigset_t unblockOnStop_{};
    std::optional<struct sigaction> formerPipeAction_;
    pthread_t starter_{};
};

} // namespace quarn::plat::internal
