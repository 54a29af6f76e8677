#include "quarnLib/plat/signals.h"

#include "quarnLib/async/ConditionMutex.h"
#include "quarnLib/async/Thread.h"
#include "quarnLib/async/global.h"
#include "quarnLib/async/wait.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/plat/internal/SignalReceiver.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <list>
#include <optional>
#include <source_location>
#include <stop_token>

namespace quarn::plat {

namespace {

struct SignalModule {
    async::Thread signalDispatcher{"Signal Dispatcher", [] { signalDispatcherLoop(); }, std::stop_source()};
    std::list<Signal> pendingSignals;
    async::ConditionMutex signalLock;
    std::stop_source dispatcherStop;
    std::atomic<bool> hangupIsReload{false};
    internal::SignalReceiver receiver;
};

// Never destroyed: the threads may outlive static destruction when the program
// ends without deinitSignals, and subscribers may disconnect late.
SignalModule& module() noexcept {
    static auto* const m = new SignalModule();
    return *m;
}

event::Event<Signal>& eventInstance() noexcept {
    static auto* const e = new event::Event<Signal>();
    return *e;
}

// Created during static initialisation.
[[maybe_unused]] const bool created = (module(), eventInstance(), true);

std::optional<Signal> mapSignal(int signalNumber) noexcept {
    switch (signalNumber) {
    case SIGINT: return Signal::Interrupt;
    case SIGQUIT: return Signal::Reload;
    case SIGTERM: return Signal::Quit;
    case SIGHUP: return module().hangupIsReload.load() ? Signal::Reload : Signal::Quit;
    default: return std::nullopt;
    }
}

/// Runs on the receiver thread for each signal: queue, release, wake.
void onSignalReceived(int signalNumber) {
    SignalModule& m = module();
    {
        const auto lock = m.signalLock.lock();
        if (const auto signal = mapSignal(signalNumber)) m.pendingSignals.push_back(*signal);
    }
    m.signalLock.notifyAll();
}

void logSignalTopic(const char* text, const std::source_location& location = std::source_location::current()) {
    QUARN_LOG_AT(log::Topic::Signal, location, text);
}

} // namespace

event::Event<Signal>& signalEvent() noexcept { return eventInstance(); }

namespace {
// The global stop handler of the async layer listens to the signal event from
// async::init on.
void subscribeForGood(void (*handler)(Signal)) {
    signalEvent().connectPermanent(handler, std::source_location::current());
}
[[maybe_unused]] const bool stopHandlerSubscription = (async::internal::setSignalSubscription(&subscribeForGood), true);
} // namespace

Error init() noexcept {
    SignalModule& m = module();
    if (Error e = m.receiver.start(onSignalReceived); e.failed()) return e;
    Error started = m.signalDispatcher.start();
    // Without a dispatcher nobody would take the queued values: give the signals back.
    if (started.failed() && !started.is(error::Code::ThreadAlreadyStarted)) m.receiver.stop();
    return started;
}

void deinitSignals() noexcept {
    SignalModule& m = module();
    m.dispatcherStop.request_stop();
    (void)m.signalDispatcher.requestStop();
    (void)m.signalDispatcher.join();
    m.receiver.stop();
    try {
        const auto lock = m.signalLock.lock();
        m.pendingSignals.clear();
    } catch (...) {
        // A lock failure leaves the values queued; they are never raised by this run.
    }
    // The dispatcher has been joined: a later init starts it with a fresh source.
    m.dispatcherStop = std::stop_source();
}

void signalDispatcherLoop() {
    SignalModule& m = module();
    logSignalTopic("Signal dispatcher started");
    const std::stop_token token = m.dispatcherStop.get_token();
    while (!token.stop_requested()) {
        Signal signal{};
        {
            auto lock = m.signalLock.lock();
            async::waitUntil(m.signalLock, lock, [&m] { return !m.pendingSignals.empty(); }, token);
            if (token.stop_requested()) break;
            signal = m.pendingSignals.front();
            m.pendingSignals.pop_front();
        }
        // Raised without the lock, so the receiver can queue while subscribers run.
        QUARN_LOG(log::Level::Info, "Received signal", signal);
        signalEvent().raise(signal);
    }
    logSignalTopic("Signal dispatcher stopped");
}

void setHangupIsReload(bool reload) noexcept { module().hangupIsReload.store(reload); }

namespace internal {

bool waitForPendingSignals(std::size_t count, time::Duration timeout) {
    SignalModule& m = module();
    // A bounded lock too: a caller must not hang on a dispatcher that keeps the lock.
    auto lock = m.signalLock.tryLockFor(timeout);
    if (!lock) return false;
    return async::waitFor(m.signalLock, *lock, timeout, [&] { return m.pendingSignals.size() >= count; });
}

} // namespace internal

} // namespace quarn::plat
