#pragma once
// Crash reports for fatal signals.
//
// While the handlers are installed (from initCrashSignals to deinitCrashSignals;
// quarn::init and quarn::deinit call them), SIGSEGV, SIGBUS, SIGILL and SIGFPE end
// the program as any other fatal error does: the handler writes
// "<thread id> Fatal signal SIGSEGV (Segmentation fault) at address 0x..." (for a
// signal another process sent: "... sent by process <pid>") and the stack on
// standard error and as a crash report (writeSignalCrashReport, crashReport.h: the
// same folder, naming and pruning; nothing without a crash-report folder). The file
// is written before any record, so a thread that holds the logging lock cannot keep
// it back. Then it gives the signal its default action back and raises it again, so
// that the process ends by that signal, with the exit status and core dump the
// system's settings give it.
// SIGABRT is left alone: error::fatality, which aborts, has written its report already.
//
// A stack overflow can only be reported from another stack. initCrashSignals gives
// the calling thread an alternate signal stack, and every OS thread the library
// starts while the handlers are installed (async::Thread, the folder monitor) gets
// one for its run (async::internal::setThreadSetup). Other threads keep what they
// have: an overflow there ends the process without a report.
//
// Writing the report is not async-signal-safe (it formats text, symbolises the
// stack and lists the threads). Two guards keep a dying process from hanging or
// looping: a fatal signal that arrives while a report is being written, on any
// thread, takes its default action at once; and a report still unfinished after
// crashReportDeadline ends the process by the signal it reports (SIGALRM is taken
// for that from then on).

#include "quarnLib/error/Error.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/time/Duration.h"

#include <csignal>
#include <cstddef>
#include <memory>
#include <pthread.h>

namespace quarn::plat {

/// The usable size of each alternate signal stack. The handler formats the report,
/// captures and symbolises the stack (libbacktrace reads the debug information) and
/// lists the threads on it: at most about 18 KiB when measured under AddressSanitizer
/// and under ThreadSanitizer, first symbolisation included. 256 KiB leaves room for
/// larger frames and deeper debug information. The pages are reserved, not
/// committed: a thread's stack costs memory only for the pages a handler touches.
inline constexpr std::size_t alternateSignalStackSize = 256 * 1024;

/// How long the handler may take to write the report before the process ends.
inline constexpr time::Duration crashReportDeadline = time::Duration(std::chrono::seconds(30));

/// Installs the handlers, gives the calling thread an alternate signal stack and
/// installs the thread setup that gives one to every thread the library starts.
/// Does nothing while installed. The first failure is returned and leaves
/// everything as it was.
Error initCrashSignals() noexcept;

/// Removes the thread setup, gives the signals their former actions back and, on
/// the thread that called initCrashSignals, that thread its former alternate
/// signal stack. Running threads keep theirs until they end. Does nothing when
/// the handlers are not installed.
void deinitCrashSignals() noexcept;

/// The calling thread's alternate signal stack for as long as the object lives:
/// alternateSignalStackSize bytes above an inaccessible guard page, so that a
/// handler that runs out of stack faults instead of writing below it. The
/// destructor gives the thread the alternate stack it had before (a sanitizer's,
/// say, or none); on another thread it leaves the stack mapped and in place, since
/// its own thread may still run on it.
class AlternateSignalStack {
public:
    /// Maps the stack and makes it the calling thread's alternate signal stack.
    static ErrorOr<std::unique_ptr<AlternateSignalStack>> install() noexcept;

    ~AlternateSignalStack();
    AlternateSignalStack(const AlternateSignalStack&) = delete;
    AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

private:
    AlternateSignalStack(void* mapping, std::size_t mappingSize) noexcept;

    void* mapping_;
    std::size_t mappingSize_;
    bool installed_ = false;
    stack_t former_{};
    pthread_t owner_;
};

} // namespace quarn::plat
