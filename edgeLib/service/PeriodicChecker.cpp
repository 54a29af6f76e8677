/*
 * Supplies the timer options, pool size and errors that the PeriodicChecker template works with;
 * none depends on its type parameters. The options shape the check and item timers, and the errors
 * end a run as failed.
 */
#include "edgeLib/service/PeriodicChecker.h"

#include "quarnLib/error/Code.h"

#include <chrono>

namespace edge::service::internal {

quarn::async::TimerOptions checkTimerOptions(quarn::time::Duration maxCheckInterval) noexcept {
    quarn::async::TimerOptions options;
    options.delayFirstCall = false;
    // A successful check must not end the cycle; it runs until stopChecker.
    options.stopOnSuccess = false;
    options.retryMode = true;
    options.backOff = true;
    options.maxBackOff = maxCheckInterval;
    options.jitter = 0.05;
    return options;
}

quarn::async::TimerOptions itemTimerOptions() noexcept {
    quarn::async::TimerOptions options;
    options.delayFirstCall = false;
    // An item given up after its last attempt also returns success, so this ends its timer too.
    options.stopOnSuccess = true;
    options.retryMode = true;
    options.backOff = false;
    options.jitter = 0.05;
    return options;
}

quarn::async::ThreadPool::Options checkerPoolOptions(std::uint64_t threadCount) noexcept {
    quarn::async::ThreadPool::Options options;
    // A threadCount of 4 gives 5 threads, leaving 4 for items.
    options.maxThreads = threadCount + 1;
    options.idleExit = true;
    options.idleTimeout = quarn::time::Duration(std::chrono::seconds(20));
    return options;
}

quarn::Error emptyReplyError() noexcept {
    return quarn::makeError(quarn::error::Code::BackOffNeeded, quarn::string::Str("backing-off server item check"));
}

quarn::Error terminatedError() noexcept {
    return quarn::makeError(quarn::error::Code::Cancelled, quarn::string::Str("Item context was terminated"));
}

quarn::Error failureWithoutCode(const quarn::Error& thrown) noexcept {
    // Returned without a code, the failure would read as success and the item would not be
    // retried.
    return quarn::makeError(quarn::error::Code::InvalidState,
                            quarn::string::Str("Item handling failed without an error code: ") + thrown.message());
}

} // namespace edge::service::internal
