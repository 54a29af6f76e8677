#include "quarnLib/plat/crashSignals.h"

#include "quarnLib/async/Thread.h"
#include "quarnLib/error/StackTrace.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/plat/crashReport.h"
#include "quarnLib/plat/systemError.h"
#include "quarnLib/string/toMessage.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

namespace quarn::plat {

namespace {

constexpr std::array<int, 4> fatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};

struct CrashSignals {
    std::mutex mutex;
    bool installed = false;
    std::array<struct sigaction, fatalSignals.size()> formerActions{};
    /// The alternate stack of the thread that installed the handlers.
    std::unique_ptr<AlternateSignalStack> installerStack;
};

// Never destroyed: a handler may still run while the program's statics go.
CrashSignals& crashSignals() noexcept {
    static auto* const s = new CrashSignals();
    return *s;
}

/// The signal whose report is being written; 0 while none is.
constinit std::atomic<int> reportedSignal{0};

void writeAll(int fd, const char* data, std::size_t size) noexcept {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

/// Ends the process by `signalNumber` through its default action. Inside its own
/// handler the signal is blocked: it is raised, then let through.
[[noreturn]] void endBySignal(int signalNumber) noexcept {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    ::sigaction(signalNumber, &byDefault, nullptr);
    ::raise(signalNumber);
    sigset_t raised;
    sigemptyset(&raised);
    sigaddset(&raised, signalNumber);
    ::pthread_sigmask(SIG_UNBLOCK, &raised, nullptr);
    // The default action of the fatal signals ends the process before this.
    ::_exit(128 + signalNumber);
}

/// The report took longer than crashReportDeadline: most likely the failing code
/// held a lock that writing it needs.
void onReportOverdue(int) noexcept { endBySignal(reportedSignal.load()); }

void armReportDeadline() noexcept {
    struct sigaction overdue {};
    overdue.sa_handler = &onReportOverdue;
    sigemptyset(&overdue.sa_mask);
    ::sigaction(SIGALRM, &overdue, nullptr);
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    ::pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
    const auto deadline = std::chrono::duration_cast<std::chrono::seconds>(crashReportDeadline.chrono());
    ::alarm(static_cast<unsigned>(deadline.count()));
}

/// Writes what failed and the stack on standard error and as a crash report.
void tellFatalSignal(int signalNumber, const siginfo_t& info) noexcept {
    const char* name = ::sigabbrev_np(signalNumber);
    const char* description = ::sigdescr_np(signalNumber);
    char headline[256];
    // A positive code is the kernel's (a fault); the others tell who sent the signal.
    const int length =
        info.si_code > 0
            ? std::snprintf(headline, sizeof headline, "%d Fatal signal SIG%s (%s) at address %p\n",
                            static_cast<int>(::gettid()), name ? name : "?", description ? description : "?",
                            info.si_addr)
            : std::snprintf(headline, sizeof headline, "%d Fatal signal SIG%s (%s) sent by process %d\n",
                            static_cast<int>(::gettid()), name ? name : "?", description ? description : "?",
                            static_cast<int>(info.si_pid));
    if (length <= 0) return;
    // The reason first, without allocating: it stays even if the rest cannot be written.
    const std::size_t headlineSize = std::min(static_cast<std::size_t>(length), sizeof headline - 1);
    writeAll(STDERR_FILENO, headline, headlineSize);
    try {
        const error::StackTrace trace;
        string::Str text(std::string_view(headline, headlineSize));
        text += toMessage(trace);
        writeAll(STDERR_FILENO, text.data() + headlineSize, text.size() - headlineSize);
        (void)writeSignalCrashReport(text); // the process ends all the same
    } catch (...) {
        // Out of memory: standard error has the reason.
    }
}

void onFatalSignal(int signalNumber, siginfo_t* info, void*) noexcept {
    int none = 0;
    if (!reportedSignal.compare_exchange_strong(none, signalNumber)) endBySignal(signalNumber);
    armReportDeadline();
    tellFatalSignal(signalNumber, *info);
    endBySignal(signalNumber);
}

/// The thread setup installed with the handlers.
Scope<> giveAlternateStack() noexcept {
    try {
        auto stack = AlternateSignalStack::install();
        if (!stack) {
            QUARN_LOG(log::Level::Warn, "Thread runs without an alternate signal stack:", stack.error());
            return Scope<>();
        }
        std::shared_ptr<AlternateSignalStack> owned = std::move(*stack);
        return Scope<>([owned]() mutable { owned.reset(); });
    } catch (...) {
        return Scope<>(); // out of memory: the thread runs without one
    }
}

} // namespace

AlternateSignalStack::AlternateSignalStack(void* mapping, std::size_t mappingSize) noexcept
    : mapping_(mapping), mappingSize_(mappingSize), owner_(::pthread_self()) {}

ErrorOr<std::unique_ptr<AlternateSignalStack>> AlternateSignalStack::install() noexcept {
    return guarded([]() -> ErrorOr<std::unique_ptr<AlternateSignalStack>> {
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t size = page + alternateSignalStackSize;
        void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (mapping == MAP_FAILED) return makeSystemError(errno, "Unable to map an alternate signal stack");
        std::unique_ptr<AlternateSignalStack> stack(new AlternateSignalStack(mapping, size));
        if (::mprotect(mapping, page, PROT_NONE) != 0)
            return makeSystemError(errno, "Unable to map an alternate signal stack");
        stack_t next{};
        next.ss_sp = static_cast<char*>(mapping) + page;
        next.ss_size = alternateSignalStackSize;
        if (::sigaltstack(&next, &stack->former_) != 0)
            return makeSystemError(errno, "Unable to install an alternate signal stack");
        stack->installed_ = true;
        return stack;
    });
}

AlternateSignalStack::~AlternateSignalStack() {
    if (installed_) {
        if (!::pthread_equal(owner_, ::pthread_self())) return;
        if (::sigaltstack(&former_, nullptr) != 0) return; // still in use
    }
    ::munmap(mapping_, mappingSize_);
}

Error initCrashSignals() noexcept {
    return guarded([]() -> Error {
        CrashSignals& s = crashSignals();
        const std::lock_guard lock(s.mutex);
        if (s.installed) return Error();
        auto stack = AlternateSignalStack::install();
        if (!stack) return stack.error();

        struct sigaction action {};
        action.sa_sigaction = &onFatalSignal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        // A second fatal signal on the reporting thread takes its default action.
        sigemptyset(&action.sa_mask);
        for (const int signalNumber : fatalSignals) sigaddset(&action.sa_mask, signalNumber);
        for (std::size_t i = 0; i < fatalSignals.size(); ++i) {
            if (::sigaction(fatalSignals[i], &action, &s.formerActions[i]) != 0) {
                const int err = errno;
                while (i-- > 0) ::sigaction(fatalSignals[i], &s.formerActions[i], nullptr);
                return makeSystemError(err, "Unable to install the fatal signal handlers");
            }
        }
        s.installerStack = std::move(*stack);
        (void)async::internal::setThreadSetup(&giveAlternateStack);
        s.installed = true;
        return Error();
    });
}

void deinitCrashSignals() noexcept {
    CrashSignals& s = crashSignals();
    const std::lock_guard lock(s.mutex);
    if (!s.installed) return;
    (void)async::internal::setThreadSetup(nullptr);
    for (std::size_t i = 0; i < fatalSignals.size(); ++i) ::sigaction(fatalSignals[i], &s.formerActions[i], nullptr);
    s.installerStack.reset();
    s.installed = false;
}

} // namespace quarn::plat
