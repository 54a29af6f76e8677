#pragma once
// edge::service::PeriodicChecker: the base of the services that ask the cloud,
// again and again, for work it holds for the site ("dicom-extrouting",
// "downlink", "hl7-outbound", "hl7-outbound-tcp").
//
//   class Outbound : public PeriodicChecker<Config::Services::HL7Outbound, Topic::HL7Outbound, HL7OutboundMessage> {
//       std::vector<HL7OutboundMessage> fetchItems() override;       // one cloud request
//       quarn::time::Duration handleItem(const HL7OutboundMessage&) override;
//       void onSuccessfulHandling(const HL7OutboundMessage&, quarn::time::Duration) noexcept override;
//       void onFailedHandling(const HL7OutboundMessage&, quarn::Error, std::uint64_t, bool) noexcept override;
//   };
//
// The check cycle is a timer on the process-wide default timer executor (its
// runs share the default thread pool). Each check asks `fetchItems` for the items
// unless the service already holds enough (`canCheck`) or the cloud had nothing
// less than half of `min_check_interval` ago. A check that finds items ends as a
// success and the next one follows `min_check_interval` later; an empty reply, a
// reply whose items were all refused (see checkItem below), or a failed request
// ends it as a failure, and the timer backs off, doubling from
// `min_check_interval` up to `max_check_interval` (5 % jitter). The count of
// back-offs is never reset: once it has reached the ceiling, every empty reply
// of the service's run waits `max_check_interval`. An item that is handled
// successfully makes the next check come at once.
//
// Each new item gets a context (ItemContext) keyed by its id and a timer of its
// own on the service's timer executor, which runs on the service's pool of
// `threadCount` + 1 threads (one for the executor's loop). The timer's run calls
// `handleItem`; when that throws, the item is tried again `local_retry_interval`
// later (5 % jitter) until `max_attempts` attempts have failed, each reported to
// `onFailedHandling`; then, or after success, the context is removed and "removed
// item" logged. An item that succeeds while a fetch is in flight is remembered
// until that fetch ends, so that its reply does not bring it back.
//
// Item ids come from the cloud: they serve only as map keys, timer names and log
// field values (log sinks escape control characters), never as paths.
//
// Each fetched item is first shown to `checkItem`. An item it refuses (an id or
// another field that could not go back to the cloud, say) is never handled: one
// Error record "Refusing item" names what is wrong, `onRefusedItem` is told, and
// its id is remembered for the rest of the service's run, so that the cloud
// handing it out again changes nothing. A reply whose items were all refused,
// now or earlier, brought nothing to work on: it counts as an empty reply
// (recorded as "Server has only refused items for us, backing-off check" with
// the reply's count instead of "Retrieved item(s) from server to process"); one
// that holds any other item is an ordinary reply.
//
// `threadCount` by default refuses a thread setting above kMaxCheckerThreads
// (InvalidParam naming the key), which fails `init`.
//
// Settings are read from the section through CheckerSettings<ConfigStruct> at each
// use, except `threadCount` and `max_check_interval`, read once by `init`.
//
// Lock order: the context lock before the timer executors' own; no hook, log
// call or context destruction runs under the context lock.

#include "edgeLib/service/CheckerSettings.h"
#include "edgeLib/service/Instance.h"
#include "quarnLib/async/ThreadPool.h"
#include "quarnLib/async/Timer.h"
#include "quarnLib/async/TimerClock.h"
#include "quarnLib/async/TimerExecutor.h"
#include "quarnLib/async/TimerOptions.h"
#include "quarnLib/async/currentThread.h"
#include "quarnLib/async/global.h"
#include "quarnLib/async/internal/ExclusiveMutex.h"
#include "quarnLib/conf/checkRange.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/error/ignore.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/log/fields.h"
#include "quarnLib/log/types.h"
#include "quarnLib/log/write.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/time/Duration.h"
#include "quarnLib/util/Scope.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <utility>
#include <vector>

namespace edge::service {

namespace internal {

/// The check timer's options: no delay before the first check, retries backing
/// off up to `maxCheckInterval`, 5 % jitter.
quarn::async::TimerOptions checkTimerOptions(quarn::time::Duration maxCheckInterval) noexcept;
/// An item timer's options: stops after its first successful run; failed runs are
/// retried one interval later (5 % jitter), without back-off.
quarn::async::TimerOptions itemTimerOptions() noexcept;
/// The service pool: `threadCount` + 1 threads, idle threads end after 20 s.
quarn::async::ThreadPool::Options checkerPoolOptions(std::uint64_t threadCount) noexcept;
/// BackOffNeeded "backing-off server item check", the end of a check whose reply was empty.
quarn::Error emptyReplyError() noexcept;
/// Cancelled "Item context was terminated", the end of an item run begun after a stop.
quarn::Error terminatedError() noexcept;
/// InvalidState: what a hook's thrown Error that holds no code stands for, so
/// that the failure counts as one.
quarn::Error failureWithoutCode(const quarn::Error& thrown) noexcept;

/// Writes a record with key/value fields when `selector` passes; the fields are
/// built only then.
template <class... Fields>
void logChecker(const quarn::log::Selector& selector, const char* message, const Fields&... fields) noexcept {
    if (!quarn::log::isEnabled(selector)) return;
    if constexpr (sizeof...(Fields) == 0)
        quarn::log::write(selector, quarn::string::Str(message), {});
    else
        quarn::log::write(selector, quarn::string::Str(message), quarn::log::makeFields(fields...));
}

} // namespace internal

template <class ConfigStruct, quarn::log::Topic logTopic, class Item>
class PeriodicChecker : public Instance {
public:
    using Settings = CheckerSettings<ConfigStruct>;
    using TimePoint = quarn::async::TimerClock::TimePoint;

    /// One fetched item in flight. Its timer's callback refers to it in place, so
    /// contexts live in a node-based map and never move.
    struct ItemContext {
        Item item;
        /// Failed handling attempts so far.
        std::uint64_t attempts = 0;
        /// The item's timer on the service's executor; empty until started.
        quarn::async::Timer timer;
    };

    /// Starts nothing. `name` is the service name, also the name of its pool,
    /// timer executor and check timer.
    explicit PeriodicChecker(quarn::string::Str name)
        : Instance(name), pool_(name), timerExecutor_(name, pool_), clock_(quarn::async::steadyTimerClock()) {}

    /// For tests: the check timer runs on `checkExecutor` instead of the default
    /// executor, and every time (the item timers' and the recent-empty rule's)
    /// comes from that executor's clock. `checkExecutor` must outlive the object.
    PeriodicChecker(quarn::string::Str name, quarn::async::TimerExecutor& checkExecutor)
        : Instance(name), pool_(name), timerExecutor_(name, pool_, checkExecutor.clock()),
          checkExecutor_(&checkExecutor), clock_(checkExecutor.clock()) {}

    /// deinit (this class's own). A check or item still running by then would
    /// call hooks of a subclass already destroyed: the broker deinitialises every
    /// service before it destroys it, and a subclass that may be destroyed
    /// otherwise calls deinit in its own destructor.
    ~PeriodicChecker() override { stopChecker(); }

    /// Starts the pool, the item executor and the check cycle, whose first check
    /// comes at once. Throws the Error of the first step that fails.
    void init() override {
        pool_.init(internal::checkerPoolOptions(threadCount())).throwIfError();
        timerExecutor_.init().throwIfError();
        auto check = [this]() -> quarn::Error { return onCheck(); };
        const quarn::async::TimerOptions options = internal::checkTimerOptions(Settings::maxCheckInterval());
        // The first check starts at once and waits for the lock, so that items
        // (which re-trigger the check timer) come only after the handle is stored.
        const std::lock_guard lock(contextsLock_);
        auto started = checkExecutor_ ? checkExecutor_->start(name, Settings::minCheckInterval(), check, options)
                                      : quarn::async::startTimer(name, Settings::minCheckInterval(), check, options);
        checkTimer_ = std::move(started).value();
    }

    /// Stops the check cycle (waiting for a running check), then every item timer
    /// (waiting for running items), drops the contexts and shuts the executor and
    /// pool down. Safe after a failed init and when repeated.
    void deinit() noexcept override { stopChecker(); }

protected:
    /// One request to the cloud for this service's items, in the reply's order;
    /// empty when there are none. Throws on failure.
    virtual std::vector<Item> fetchItems() = 0;
    /// Handles one item; throws (an Error with a non-zero code) on failure. The
    /// duration returned goes to onSuccessfulHandling.
    virtual quarn::time::Duration handleItem(const Item& item) = 0;
    virtual void onSuccessfulHandling(const Item& item, quarn::time::Duration duration) noexcept = 0;
    /// A failed attempt: `attempts` counts this one; `lastAttempt` when the item
    /// is given up now.
    virtual void onFailedHandling(const Item& item, quarn::Error error, std::uint64_t attempts,
                                  bool lastAttempt) noexcept = 0;
    /// Whether a check may fetch while `queueSize` items are in flight; by default
    /// while there are no more than threadCount.
    virtual bool canCheck(std::uint64_t queueSize) { return queueSize <= threadCount(); }
    /// How many items run at once: the section's threads, at least 1. Throws
    /// InvalidParam naming the key when the setting exceeds kMaxCheckerThreads.
    virtual std::uint64_t threadCount() {
        if (quarn::Error e = quarn::conf::checkRange(Settings::threadsField(), std::uint64_t{0}, kMaxCheckerThreads))
            throw e;
        return std::max<std::uint64_t>(1, Settings::threads());
    }
    /// Throws (an Error saying what is wrong) for a fetched item that must never
    /// be handled; by default every item is taken.
    virtual void checkItem(const Item& item) { static_cast<void>(item); }
    /// An item that checkItem refused, once per id, on the check's thread and
    /// without the context lock; by default nothing more happens.
    virtual void onRefusedItem(const Item& item, const quarn::Error& error) noexcept {
        static_cast<void>(item);
        static_cast<void>(error);
    }

    /// The executor of the item timers.
    quarn::async::TimerExecutor& itemExecutor() noexcept { return timerExecutor_; }

    /// The check timer's callback (one pass of the check cycle). Returns success
    /// when it fetched items or skipped the fetch; throws when the fetch failed
    /// or the reply was empty or held only refused items, so that the timer
    /// backs off.
    quarn::Error onCheck() {
        using namespace quarn::log;
        internal::logChecker(logTopic, "Starting check for new items");
        std::uint64_t queueSize = 0;
        {
            const std::lock_guard lock(contextsLock_);
            queueSize = contexts_.size();
        }
        if (!canCheck(queueSize)) {
            internal::logChecker(std::pair(Level::Debug, logTopic), "New item check aborted due to sufficient queue size",
                                 "queueSize", queueSize);
            return quarn::Error();
        }
        if (lastEmptyAt_) {
            const quarn::time::Duration elapsed(clock_.now() - *lastEmptyAt_);
            if (elapsed < Settings::minCheckInterval() / 2) {
                internal::logChecker(std::pair(Level::Debug, logTopic),
                                     "New item check aborted due to recent empty check", "lastEmpty", elapsed);
                return quarn::Error();
            }
        }

        fetching_.exchange(true);
        const quarn::Scope completion([this] {
            fetching_.exchange(false);
            const std::lock_guard lock(contextsLock_);
            completedDuringFetch_.clear();
        });

        std::vector<Item> items;
        try {
            items = fetchItems();
        } catch (const std::exception& e) {
            internal::logChecker(std::pair(Level::Warn, logTopic), "Checking for new items failed", "err", e);
            throw;
        }
        if (items.empty()) {
            lastEmptyAt_ = clock_.now();
            internal::logChecker(logTopic, "Server has no items for us, backing-off check");
            throw internal::emptyReplyError();
        }
        const auto fetched = static_cast<std::uint64_t>(items.size());
        dropRefusedItems(items);
        if (items.empty()) {
            // Every item of the reply was refused, now or earlier: nothing came to
            // work on, and the cloud hands such items out again, so the check
            // backs off as after an empty reply.
            lastEmptyAt_ = clock_.now();
            internal::logChecker(logTopic, "Server has only refused items for us, backing-off check", "count",
                                 fetched);
            throw internal::emptyReplyError();
        }

        const std::lock_guard lock(contextsLock_);
        internal::logChecker(std::pair(Level::Info, logTopic), "Retrieved item(s) from server to process", "count",
                             fetched, "completedDuring", static_cast<std::uint64_t>(completedDuringFetch_.size()));
        for (Item& item : items) {
            if (contexts_.contains(item.id)) {
                internal::logChecker(std::pair(Level::Debug, logTopic), "Item already being processed", "id", item.id);
            } else if (completedDuringFetch_.contains(item.id)) {
                internal::logChecker(std::pair(Level::Debug, logTopic), "Item already completed locally", "id",
                                     item.id);
            } else {
                addContext(std::move(item));
            }
        }
        return quarn::Error();
    }

private:
    using Contexts = std::map<quarn::string::Str, ItemContext, std::less<>>;

    /// Takes out of `items` those refused earlier and those checkItem refuses
    /// now; the latter are recorded, remembered and handed to onRefusedItem.
    void dropRefusedItems(std::vector<Item>& items) {
        using quarn::log::Level;
        std::vector<Item> taken;
        taken.reserve(items.size());
        for (Item& item : items) {
            if (refused_.contains(item.id)) {
                internal::logChecker(std::pair(Level::Debug, logTopic), "Item already refused", "id", item.id);
                continue;
            }
            try {
                checkItem(item);
            } catch (const std::exception& e) {
                const quarn::Error error =
                    quarn::Error::fromStdException(e, std::nullopt, std::source_location::current());
                refused_.insert(item.id);
                internal::logChecker(std::pair(Level::Error, logTopic), "Refusing item", "id", item.id, "error",
                                     error);
                onRefusedItem(item, error);
                continue;
            }
            taken.push_back(std::move(item));
        }
        items = std::move(taken);
    }

    /// Gives a fetched item its context and timer. Called by the check with the
    /// context lock held, for an id without a context; the lock stays held while
    /// the timer starts, so that a quick first run cannot remove the context
    /// before its timer is stored. Drops the item, silently, once a stop was asked.
    void addContext(Item item) noexcept {
        const std::lock_guard lock(contextsLock_);
        if (quarn::async::stopRequested()) return;
        internal::logChecker(logTopic, "Adding item context");
        quarn::string::Str id = item.id;
        auto [it, created] = contexts_.try_emplace(std::move(id), ItemContext{std::move(item), 0, {}});
        // The check never asks twice for one id; a second timer would run beside the first.
        if (!created) return;
        ItemContext& context = it->second;
        auto started = timerExecutor_.start(context.item.id, Settings::localRetryInterval(),
                                            [this, &context]() -> quarn::Error { return onItemHandler(context); },
                                            internal::itemTimerOptions());
        if (started.hasValue()) {
            context.timer = std::move(started).value();
            return;
        }
        // The executor is shutting down: the context goes again, as given up (the
        // lock is recursive; the context is destroyed only once the check lets go).
        removeContext(context.item, true);
    }

    /// One run of an item's timer. Success (code 0) ends the timer; a failure
    /// makes it retry.
    quarn::Error onItemHandler(ItemContext& context) noexcept {
        if (quarn::async::stopRequested()) return internal::terminatedError();
        quarn::time::Duration duration;
        try {
            duration = handleItem(context.item);
        } catch (const std::exception& e) {
            quarn::Error error = quarn::Error::fromStdException(e, std::nullopt, std::source_location::current());
            if (!error.failed()) error = internal::failureWithoutCode(error);
            ++context.attempts;
            if (context.attempts < Settings::maxAttempts()) {
                onFailedHandling(context.item, error, context.attempts, false);
                return error;
            }
            onFailedHandling(context.item, error, context.attempts, true);
            removeContext(context.item, true);
            return quarn::Error();
        }
        onSuccessfulHandling(context.item, duration);
        quarn::ignore(checkTimer_.triggerIn(quarn::time::Duration()),
                      "the check timer is stopping: the next check does not matter");
        removeContext(context.item, false);
        return quarn::Error();
    }

    /// Ends an item's context: after success (`failed` false) its id is kept
    /// while a fetch is in flight. Leaves everything as it is once a stop was asked
    /// (deinit drops the contexts). The context is destroyed after the lock is
    /// released, and `item` (often the context's own) must not be used after.
    void removeContext(const Item& item, bool failed) noexcept {
        typename Contexts::node_type node;
        {
            const std::lock_guard lock(contextsLock_);
            if (quarn::async::stopRequested()) return;
            if (!failed && fetching_.load()) completedDuringFetch_.insert(item.id);
            if (auto it = contexts_.find(item.id); it != contexts_.end()) node = contexts_.extract(it);
        }
        internal::logChecker(logTopic, "removed item", "id", item.id, "failed", failed);
    }

    /// The deinit of this class, also run by the destructor.
    void stopChecker() noexcept {
        quarn::ignore(checkTimer_.stop(), "deinit: the check's outcome no longer matters");
        Contexts stopping;
        {
            const std::lock_guard lock(contextsLock_);
            for (auto& [id, context] : contexts_)
                if (context.timer.valid()) context.timer.cancel();
            // Taken out whole: an item run that ends now finds no context to remove,
            // and the nodes keep their addresses for the runs still going.
            stopping.swap(contexts_);
        }
        for (auto& [id, context] : stopping)
            quarn::ignore(context.timer.join(), "deinit: the item's outcome no longer matters");
        stopping.clear();
        timerExecutor_.deinit();
        pool_.deinit();
    }

    quarn::async::ThreadPool pool_;
    quarn::async::TimerExecutor timerExecutor_;
    /// The executor of the check timer: the process-wide default when null.
    quarn::async::TimerExecutor* checkExecutor_ = nullptr;
    quarn::async::TimerClock& clock_;
    quarn::async::Timer checkTimer_;
    /// When the last empty reply came; empty before the first. Check cycle only.
    std::optional<TimePoint> lastEmptyAt_;
    /// Ids of the items checkItem refused, for the whole run. Check cycle only.
    std::set<quarn::string::Str, std::less<>> refused_;
    quarn::async::internal::ExclusiveMutex<std::recursive_timed_mutex> contextsLock_;
    /// The items in flight by id; its size is the queue size. Guarded by contextsLock_.
    Contexts contexts_;
    /// Set while fetchItems runs.
    std::atomic<bool> fetching_{false};
    /// Ids that succeeded during the current fetch. Guarded by contextsLock_.
    std::set<quarn::string::Str, std::less<>> completedDuringFetch_;
};

} // namespace edge::service
