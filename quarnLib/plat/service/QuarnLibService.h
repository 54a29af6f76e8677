#pragma once
// quarn::plat::QuarnLibService: the application base class of a program that runs
// either at a console or as a system service (a systemd unit).
//
// A derived class supplies serviceRun, the program's body. Without "--daemon"
// run calls it on the calling thread and returns its value; nothing of the
// service machinery is used.
//
// With "--daemon" (see LibApp::isConsole) run works as the service's dispatcher:
// - SIGHUP becomes a reload request (there is no terminal to hang up);
// - startServiceThread starts "Service Thread", which reports Running (READY=1
//   to the service manager when NOTIFY_SOCKET is set) and calls serviceRun;
// - the calling thread waits for a stop: SIGTERM (Quit on signalEvent), SIGINT
//   (Interrupt) or the global stop;
// - then stopServiceThread reports StopPending (STOPPING=1), stops and joins
//   "Service Thread", calls deinit once, reports Stopped, and run returns 0.
// serviceRun must watch quarn::async::stopRequested and return once it is true.
// Failures of this machinery end the process through quarn::dev::fatality:
// "Failed to start service", "Service failed to execute" (serviceRun returned
// without a stop request), "Service triggered an unexpected exception",
// "Failed to set service status".
//
// Call quarn::init before run (the signals must be taken over first). Only one
// object of this class runs per process.

#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/async/Thread.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/plat/service/ServiceState.h"
#include "quarnLib/string/Str.h"

#include <atomic>
#include <memory>

namespace quarn::plat {

class QuarnLibService : public Quarn::LibApp {
public:
    QuarnLibService(int argc, const char* const* argv, string::StrView name);
    /// Destroys "Service Thread" when one is held (stop requested, then joined).
    ~QuarnLibService() override;

    /// The program's exit status (see the top of this file).
    virtual int run();

    /// Reports the Error's text to the operators (quarn::dev::report, level Error),
    /// logs "Caught exception on exit" with it at Warn and returns the exit status:
    /// the Error's code when it lies in error::firstCode to error::lastCode, else 1.
    /// Throws nothing.
    virtual int exitException(const Error& error) noexcept;

    /// The application's teardown, called once by stopServiceThread on the
    /// daemon's stop path. This one is LibApp::deinit.
    void deinit() override;

    /// The program's body: its exit status; may throw.
    virtual int serviceRun() = 0;

    /// Reports StartPending, replaces a previous "Service Thread" by a new one and
    /// starts it; returns the start's Error. Throws nothing.
    virtual Error startServiceThread() noexcept;

    /// Reports StopPending, stops and joins "Service Thread" (a failure is logged at
    /// Warn: "Failed to control service"), calls deinit (only the first time) and
    /// reports Stopped. Throws nothing.
    virtual void stopServiceThread() noexcept;

    /// One status report to the service manager: Running sends "READY=1",
    /// StopPending "STOPPING=1", the other states nothing; a non-zero exit code adds
    /// the line "ERRNO=<code>". A failed send is fatal ("Failed to set service
    /// status" with the state and the error).
    void setStatus(ServiceState state, int exitCode) noexcept;

    const string::WStr& serviceName() const noexcept { return serviceName_; }

    /// The object whose run is active, or null.
    static QuarnLibService* current() noexcept;

private:
    /// The body of "Service Thread".
    void serviceRunBootstrap();

    string::WStr serviceName_;
    std::unique_ptr<async::Thread> serviceThread_;
    std::atomic<bool> deinitDone_{false};
};

} // namespace quarn::plat
