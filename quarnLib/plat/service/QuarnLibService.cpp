/*
 * Runs a program body either directly or on a worker thread that is tied to stop requests and
 * service status reports. In daemon mode run hooks up its wake-ups, starts the thread and sleeps;
 * serviceRunBootstrap reports readiness and calls serviceRun. After a wake-up stopServiceThread
 * joins the thread and tears the application down. The reports go through setStatus, where a
 * failed send ends the process. currentService points to the object that last entered run, until
 * that object is destroyed.
 */
#include "quarnLib/plat/service/QuarnLibService.h"

#include "quarnLib/async/currentThread.h"
#include "quarnLib/dev/fatality.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/error/fatality.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/init.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/plat/service/notify.h"
#include "quarnLib/plat/signals.h"
#include "quarnLib/string/encoding.h"
#include "quarnLib/string/toMessage.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>

namespace quarn::plat {

namespace {
std::atomic<QuarnLibService*> currentService{nullptr};
}

QuarnLibService::QuarnLibService(int argc, const char* const* argv, string::StrView name)
    : Quarn::LibApp(string::Str(name), argc, argv), serviceName_(string::toUtf16(name)) {}

QuarnLibService::~QuarnLibService() {
    serviceThread_.reset();
    QuarnLibService* self = this;
    // Clears the pointer when it still names this object; if another object has entered run since,
    // its entry is left in place.
    currentService.compare_exchange_strong(self, nullptr);
}

QuarnLibService* QuarnLibService::current() noexcept { return currentService.load(); }

int QuarnLibService::run() {
    currentService = this;
    if (isConsole()) return serviceRun();

    setHangupIsReload(true);
    std::mutex mutex;
    std::condition_variable condition;
    bool stop = false;
    const auto wake = [&] {
        {
            // The flag changes under the mutex; otherwise the change could fall between the
            // waiter's test and its sleep, and the notification would be lost.
            const std::lock_guard lock(mutex);
            stop = true;
        }
        condition.notify_all();
    };
    {
        // SIGTERM arrives as Quit, SIGINT as Interrupt; both also start the global stop.
        const auto subscription = signalEvent().connect([&](Signal signal) {
            if (signal == Signal::Quit || signal == Signal::Interrupt) wake();
        });
        // If the global stop was already requested, the constructor calls wake at once and the
        // wait below returns without sleeping.
        const std::stop_callback onGlobalStop(async::globalStopSource().get_token(), wake);

        if (const Error e = startServiceThread(); e.failed())
            error::fatality(toMessage("Failed to start service", e), std::source_location::current());

        // Declared after onGlobalStop, so the lock is released first on leaving the block: the
        // callback's destructor waits for a wake running on another thread, and that wake needs
        // the mutex.
        std::unique_lock lock(mutex);
        condition.wait(lock, [&] { return stop; });
    }
    stopServiceThread();
    return 0;
}

int QuarnLibService::exitException(const Error& error) noexcept {
    try {
        dev::report(log::Level::Error, string::Str(error.what()), std::nullopt, std::source_location::current());
        QUARN_LOG(log::Level::Warn, "Caught exception on exit", error);
    } catch (...) {
        // Reporting is best effort; the status below is what matters.
    }
    const int code = error.code().value();
    return code >= error::firstCode && code <= error::lastCode ? code : 1;
}

void QuarnLibService::deinit() { Quarn::LibApp::deinit(); }

Error QuarnLibService::startServiceThread() noexcept {
    return guarded([&]() -> Error {
        setStatus(ServiceState::StartPending, 0);
        // The old thread is destroyed before its successor is built; the assignment alone would
        // construct the new one while the old still exists.
        serviceThread_.reset();
        serviceThread_ = std::make_unique<async::Thread>("Service Thread", [this] { serviceRunBootstrap(); },
                                                         std::stop_source());
        return serviceThread_->start();
    });
}

void QuarnLibService::serviceRunBootstrap() {
    setStatus(ServiceState::Running, 0);
    int result = 0;
    try {
        result = serviceRun();
    } catch (const std::exception& e) {
        error::fatality(toMessage("Service triggered an unexpected exception", e.what()),
                      std::source_location::current());
    } catch (...) {
        // Anything else leaves the thread; the service manager must not wait for it.
        setStatus(ServiceState::Stopped, 0);
        throw;
    }
    // The stopper reports the states that follow.
    if (async::stopRequested()) return;
    // Returning without a stop request is fatal whatever the value, so even a result of 0 ends up
    // here.
    error::fatality(toMessage("Service failed to execute", result), std::source_location::current());
}

void QuarnLibService::stopServiceThread() noexcept {
    setStatus(ServiceState::StopPending, 0);
    if (serviceThread_) {
        if (const Error e = serviceThread_->stop(true); e.failed())
            QUARN_LOG(log::Level::Warn, "Failed to control service", e);
    }
    // exchange returns the former value, so of several calls just the first runs deinit, and it
    // does so after the attempt to join the thread.
    if (!deinitDone_.exchange(true)) {
        try {
            deinit();
        } catch (const std::exception& e) {
            dev::report(log::Level::Error, toMessage("Service deinit failed", e.what()), std::nullopt,
                        std::source_location::current());
        }
    }
    setStatus(ServiceState::Stopped, 0);
}

void QuarnLibService::setStatus(ServiceState state, int exitCode) noexcept {
    string::Str text;
    if (state == ServiceState::Running) text = "READY=1";
    if (state == ServiceState::StopPending) text = "STOPPING=1";
    if (exitCode != 0) {
        // Separates the two parts: StopPending with exit code 5 sends "STOPPING=1", a newline and
        // "ERRNO=5", while Stopped with code 0 has no text and sends nothing.
        if (!text.empty()) text += '\n';
        text += "ERRNO=" + std::to_string(exitCode);
    }
    if (text.empty()) return;
    if (const Error e = notifyServiceManager(text); e.failed())
        error::fatality(toMessage("Failed to set service status", static_cast<std::uint32_t>(state), e),
                      std::source_location::current());
}

} // namespace quarn::plat
