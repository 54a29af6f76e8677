#include "quarnLib/async/Thread.h"

#include "quarnLib/async/currentThread.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/error/ignore.h"

#include <pthread.h>
#include <unistd.h>

#include <exception>
#include <system_error>
#include <utility>

namespace quarn::async {

namespace {

/// The OS keeps at most 15 bytes of a thread name; cut on a UTF-8 character boundary.
void nameOsThread(const string::Str& name) noexcept {
    constexpr std::size_t limit = 15;
    std::size_t len = name.size();
    if (len > limit) {
        len = limit;
        while (len > 0 && (static_cast<unsigned char>(name[len]) & 0xC0) == 0x80) --len;
    }
    if (len == 0) return;
    const std::string shortName(name.data(), len);
    pthread_setname_np(pthread_self(), shortName.c_str());
}

const std::source_location& emptyLocation() noexcept {
    static const std::source_location none{};
    return none;
}

} // namespace

Thread::Thread(string::Str name, Body body, std::stop_source stopSource, std::source_location location)
    : name_(std::move(name)), body_(std::move(body)), stopSource_(std::move(stopSource)), location_(location),
      outcome_(std::make_shared<Outcome>()) {}

Thread::Thread(string::Str name, std::source_location location) noexcept
    : name_(std::move(name)), location_(location), outcome_(std::make_shared<Outcome>()) {}

Thread::Thread() noexcept : location_(emptyLocation()), outcome_(std::make_shared<Outcome>()) {}

Thread::~Thread() {
    ignore(stop(true), "a destroyed Thread has no one left to hand its outcome to");
    // A Thread destroyed from its own body must not stay bound to its OS thread.
    if (internal::currentThreadOrNull() == this) internal::clearCurrentThread();
    // Only a Thread destroyed from its own body still holds its OS thread here.
    if (thread_ && thread_->joinable()) thread_->detach();
}

Error Thread::start() noexcept {
    return guarded([&]() -> Error {
        std::lock_guard lock(mutex_);
        if (thread_) return Error(error::Code::ThreadAlreadyStarted, name_, std::source_location::current());
        stopSource_ = std::stop_source();
        if (body_) {
            // The OS thread runs its own copies of the body and the outcome record,
            // so it never needs this object once the body has been entered.
            thread_.emplace([this, body = body_, outcome = outcome_] { runHook(body, outcome); });
        }
        return Error(std::source_location::current());
    });
}

void Thread::runHook(const Body& body, const std::shared_ptr<Outcome>& outcome) {
    // First, so that it ends last, after the thread's last bookkeeping.
    const Scope<> prepared = internal::setUpThread();
    auto* running = internal::runningThreadCount();
    {
        // Waits until start() has stored the OS thread object.
        std::unique_lock lock(mutex_);
        nameOsThread(name_);
        lock.unlock();
        setCurrentAttributes();
        running->fetch_add(1);
    }
    outcome->result = guarded(body);
    // From here on `this` may be gone (a body that destroyed its own Thread).
    running->fetch_sub(1);
    internal::clearCurrentThread();
}

Error Thread::join() noexcept {
    return guarded([&]() -> Error {
        if (thread_) {
            // Refused here rather than left to pthread_join, which not every
            // runtime (thread sanitizer) handles for the calling thread itself.
            if (thread_->get_id() == std::this_thread::get_id())
                throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                        "Thread joins itself");
            thread_->join();
            thread_.reset();
        }
        return outcome_->result;
    });
}

Error Thread::stop(bool join) noexcept {
    (void)requestStop();
    if (join && body_) return this->join();
    return Error(std::source_location::current());
}

// start() replaces the source under the lock; stop may come from any thread.
std::stop_token Thread::stopToken() const noexcept {
    std::lock_guard lock(mutex_);
    return stopSource_.get_token();
}

bool Thread::requestStop() noexcept {
    std::lock_guard lock(mutex_);
    return stopSource_.request_stop();
}

std::uint32_t Thread::threadId() const noexcept {
    std::lock_guard lock(mutex_);
    return threadId_;
}

std::optional<pthread_t> Thread::handle() const noexcept {
    std::lock_guard lock(mutex_);
    return handle_;
}

void Thread::setCurrentAttributes(const std::source_location& at) noexcept {
    {
        std::lock_guard lock(mutex_);
        threadId_ = static_cast<std::uint32_t>(gettid());
        handle_ = pthread_self();
    }
    internal::setCurrentThread(*this, at);
}

MockedThread::MockedThread(string::Str name, std::stop_source& stopSource)
    : Thread(std::move(name), Body{}, stopSource, emptyLocation()), previous_(internal::currentThreadOrNull()) {
    setCurrentAttributes();
}

MockedThread::~MockedThread() {
    internal::clearCurrentThread();
    if (previous_) internal::setCurrentThread(*previous_);
}

ErrorOr<std::unique_ptr<Thread>> startThread(string::Str name, Thread::Body body, std::stop_source stopSource,
                                             std::source_location location) noexcept {
    return guarded([&]() -> ErrorOr<std::unique_ptr<Thread>> {
        auto thread = std::make_unique<Thread>(std::move(name), std::move(body), std::move(stopSource), location);
        if (Error e = thread->start(); e.failed()) return e;
        return thread;
    });
}

std::stop_source& globalStopSource() noexcept {
    static std::stop_source source;
    return source;
}

namespace internal {

std::atomic<std::uint32_t>* runningThreadCount() noexcept {
    static std::atomic<std::uint32_t> count{0};
    return &count;
}

namespace {
// Built during static initialisation, on the process main thread.
MockedThread mainThreadObject("Main", globalStopSource());
} // namespace

MockedThread* mainThread() noexcept { return &mainThreadObject; }

namespace {
constinit std::atomic<ThreadSetup> threadSetup{nullptr};
} // namespace

ThreadSetup setThreadSetup(ThreadSetup setup) noexcept { return threadSetup.exchange(setup); }

Scope<> setUpThread() noexcept {
    const ThreadSetup setup = threadSetup.load();
    return setup ? setup() : Scope<>();
}

} // namespace internal

} // namespace quarn::async
