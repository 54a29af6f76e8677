#pragma once
// quarn::event::Event<Args...>: the publish-subscribe primitive.
//
// connect hands back a quarn::Scope whose end disconnects the subscriber; raise
// calls every subscriber, on the raising thread, with the event's arguments.
// Subscribers may connect, disconnect and raise from any thread, also from inside
// a callback of the same event: the event's lock is held only while its lists
// change or are copied, never while a callback runs.
//
// Once a disconnect has returned, the callback is not running on any other thread
// and will not be called again. A subscriber may end its own subscription (or one
// whose callback is further up the calling thread's stack) from inside the
// callback: the disconnect then waits only for the calls of other threads, and
// the call in progress finishes normally.
//
// A subscriber that throws a standard exception is logged at level Warn ("Throw
// from signal call allocation location:", its connect location, the exception);
// the exception does not reach the raiser and the remaining subscribers are still
// called. The event must outlive the scopes its connect returned.

#include "quarnLib/util/Scope.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <variant>
#include <vector>

namespace quarn::event {

namespace internal {

/// Marks a call of a subscriber context in progress on the calling thread for as
/// long as it lives.
class CallMark {
public:
    explicit CallMark(const void* context);
    ~CallMark();
    CallMark(const CallMark&) = delete;
    CallMark& operator=(const CallMark&) = delete;
};

/// How many calls of that context are in progress on the calling thread.
std::int32_t callsOnThisThread(const void* context) noexcept;

/// Writes the Warn record of a subscriber that threw (when Warn is enabled).
void logThrow(const std::source_location& subscriberLocation, const std::exception& e) noexcept;

/// Gives up the rest of the thread's time slice.
void yieldThread() noexcept;

} // namespace internal

template <class... Args>
class Event {
public:
    using Function = std::function<void(Args...)>;

    /// One subscriber; shared between the event (weakly, or strongly for a
    /// permanent subscriber) and the subscriber's Scope (strongly).
    struct Context {
        /// A function, or another event of the same kind that is raised in turn.
        std::variant<Function, Event*> callback;
        /// The id counter after its increment by this connect (from 1); 0 for permanent ones.
        std::int32_t id = 0;
        std::source_location location;
        std::atomic<bool> disabled{false};
        /// Calls of this subscriber in progress.
        std::atomic<std::int32_t> inFlight{0};

        Context(std::variant<Function, Event*> cb, std::int32_t i, const std::source_location& loc)
            : callback(std::move(cb)), id(i), location(loc) {}
    };

    Event() : mutex_(std::make_unique<std::recursive_mutex>()) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    /// Subscribes the callback; ending the returned Scope disconnects it.
    [[nodiscard]] Scope<> connect(Function callback,
                                  const std::source_location& location = std::source_location::current()) {
        return connectScoped(std::move(callback), location);
    }

    /// Subscribes another event, which is raised with the same arguments.
    [[nodiscard]] Scope<> connect(Event& other,
                                  const std::source_location& location = std::source_location::current()) {
        return connectScoped(&other, location);
    }

    /// Subscribes the callback for the life of the event; permanent subscribers
    /// are called after the scoped ones.
    void connectPermanent(Function callback,
                          const std::source_location& location = std::source_location::current()) {
        const std::lock_guard lock(*mutex_);
        permanent_.push_back(std::make_shared<Context>(std::move(callback), 0, location));
    }

    /// Calls every live scoped subscriber, then every permanent one, in connection order.
    void raise(Args... args) noexcept {
        std::vector<std::weak_ptr<Context>> scoped;
        std::vector<std::shared_ptr<Context>> permanent;
        {
            const std::lock_guard lock(*mutex_);
            scoped = contexts_;
            permanent = permanent_;
        }
        for (const auto& weak : scoped)
            if (const auto context = weak.lock()) call(*context, args...);
        for (const auto& context : permanent) call(*context, args...);
        removeContext(0);
    }

    /// Removes the scoped entry with that id (none when 0) and every entry whose
    /// subscriber is gone; the others keep their order.
    void removeContext(std::int32_t id) {
        const std::lock_guard lock(*mutex_);
        std::erase_if(contexts_, [id](const std::weak_ptr<Context>& weak) {
            const auto context = weak.lock();
            return !context || (id != 0 && context->id == id);
        });
    }

    /// The number of scoped entries, gone subscribers not yet pruned included.
    std::size_t entryCount() const {
        const std::lock_guard lock(*mutex_);
        return contexts_.size();
    }

private:
    Scope<> connectScoped(std::variant<Function, Event*> callback, const std::source_location& location) {
        const std::lock_guard lock(*mutex_);
        auto context = std::make_shared<Context>(std::move(callback), ++lastId_, location);
        contexts_.push_back(context);
        return Scope<>([this, context = std::move(context)] { disconnect(*context); });
    }

    void disconnect(Context& context) {
        context.disabled.exchange(true);
        // Calls further up this thread's stack cannot end while we wait here.
        const std::int32_t own = internal::callsOnThisThread(&context);
        while (context.inFlight.load() > own) internal::yieldThread();
        removeContext(context.id);
    }

    static void call(Context& context, Args&... args) noexcept {
        // Counted before the flag is tested: a disconnect that sets the flag in
        // between still waits for this call.
        context.inFlight.fetch_add(1);
        const Scope done([&context]() noexcept { context.inFlight.fetch_sub(1); });
        if (context.disabled.load()) return;
        const internal::CallMark mark(&context);
        try {
            if (auto* f = std::get_if<Function>(&context.callback)) {
                if (*f) (*f)(args...);
            } else {
                std::get<Event*>(context.callback)->raise(args...);
            }
        } catch (const std::exception& e) {
            internal::logThrow(context.location, e);
        }
    }

    std::vector<std::weak_ptr<Context>> contexts_;
    std::vector<std::shared_ptr<Context>> permanent_;
    std::unique_ptr<std::recursive_mutex> mutex_;
    std::int32_t lastId_ = 0;
};

} // namespace quarn::event
