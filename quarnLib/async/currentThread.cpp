/*
 * Keeps a thread_local record for each thread, holding its own name, a raw pointer to its bound
 * Thread and a stack of pushed scopes. Names and stop tokens are looked up from the top of that
 * stack down, then in the bound Thread. The Scope objects returned here undo a push or a binding
 * on whichever thread ends them, so they belong on the thread that created them.
 */
#include "quarnLib/async/currentThread.h"

#include "quarnLib/async/Thread.h"
#include "quarnLib/error/fatality.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/string/toMessage.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace quarn::async {

namespace {

/// One pushed entry; without a token it keeps the token of the entry below it.
struct PushedScope {
    std::uint64_t id;
    std::optional<std::stop_token> token;
    string::Str name;
};

struct ThreadRecord {
    std::optional<string::Str> name;
    std::vector<PushedScope> pushed;
    // Not owned: whoever binds a Thread must keep it alive until the binding is cleared, as the
    // name and stop queries dereference this pointer.
    Thread* bound = nullptr;
};

/// Unique across threads, so that a scope ended on the wrong thread removes nothing.
std::atomic<std::uint64_t> nextPushId{0};

ThreadRecord& record() {
    thread_local ThreadRecord r;
    return r;
}

} // namespace

string::Str currentThreadName() {
    const ThreadRecord& r = record();
    if (!r.pushed.empty()) return r.pushed.back().name;
    if (r.bound) return r.bound->name();
    if (r.name) return *r.name;
    return string::Str("Unknown");
}

void setCurrentThreadName(string::Str name) { record().name = std::move(name); }

namespace {

Scope<> push(std::optional<std::stop_token> token, string::Str name) {
    ThreadRecord& r = record();
    // Relaxed order is enough, because the id only has to be unique and publishes no other data.
    const std::uint64_t id = nextPushId.fetch_add(1, std::memory_order_relaxed);
    r.pushed.push_back({id, std::move(token), std::move(name)});
    return Scope<>([id] {
        auto& pushed = record().pushed;
        // Searched by id instead of popping the top, since scopes may end in any order: with ids 4
        // and 5 pushed, ending 4 first leaves 5 current.
        const auto it = std::find_if(pushed.begin(), pushed.end(), [id](const PushedScope& p) { return p.id == id; });
        if (it != pushed.end()) pushed.erase(it);
    });
}

/// The token of the innermost scope that carries one.
std::optional<std::stop_token> scopeToken() {
    const auto& pushed = record().pushed;
    // Entries that carry only a name are passed over, so a name pushed inside a stop scope keeps
    // that scope's token.
    for (auto it = pushed.rbegin(); it != pushed.rend(); ++it)
        if (it->token) return it->token;
    return std::nullopt;
}

} // namespace

Scope<> pushThreadName(string::Str name) { return push(std::nullopt, std::move(name)); }

// The lookup's result is dropped; it is made for its fatal end on an unbound thread, before
// anything is pushed.
Scope<> pushStopScope(std::stop_token token, string::Str name, const std::source_location& at) {
    (void)internal::getCurrentThread(at);
    return push(std::move(token), std::move(name));
}

std::stop_token currentStopToken(const std::source_location& at) noexcept {
    Thread& thread = internal::getCurrentThread(at);
    if (auto token = scopeToken()) return *token;
    return thread.stopToken();
}

bool stopRequested(std::optional<internal::IgnoreGlobalStop> ignore, const std::source_location& at) noexcept {
    Thread& thread = internal::getCurrentThread(at);
    // Only the innermost token is asked, yet the Thread's own stop below still counts, so a scope
    // cannot hide it.
    if (auto token = scopeToken(); token && token->stop_requested()) return true;
    if (thread.stopToken().stop_requested()) return true;
    return !ignore && globalStopSource().stop_requested();
}

void sleepFor(time::Duration duration) noexcept {
    if (duration.count() <= 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(duration.count());
    while (std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_until(deadline);
}

bool isMainThread(const std::source_location& at) noexcept {
    return &internal::getCurrentThread(at) == internal::mainThread();
}

Scope<> bindExternalThread(Thread& thread, const std::source_location& at) {
    internal::setCurrentThread(thread, at);
    return Scope<>([at] { internal::clearCurrentThread(at); });
}

Scope<> bindExternal(const std::source_location& at) {
    // The empty Scope matters: one that cleared on its end would unbind a Thread that an outer
    // caller bound.
    if (internal::currentThreadOrNull()) return Scope<>();
    auto thread = std::make_shared<Thread>(string::Str(at.function_name()), std::source_location{});
    internal::setCurrentThread(*thread, at);
    // Capturing the shared_ptr keeps the Thread alive while the record points to it.
    return Scope<>([at, thread] { internal::clearCurrentThread(at); });
}

namespace internal {

void setCurrentThread(Thread& thread, const std::source_location& at) noexcept {
    record().bound = &thread;
    QUARN_LOG_AT(log::Topic::Thread, at, "Setting current thread", currentThreadName());
}

void clearCurrentThread(const std::source_location& at) noexcept {
    // Logged while the binding still stands, so the Thread's name can still be looked up.
    QUARN_LOG_AT(log::Topic::Thread, at, "Clearing current thread");
    record().bound = nullptr;
}

Thread* currentThreadOrNull() noexcept { return record().bound; }

Thread& getCurrentThread(const std::source_location& at) noexcept {
    if (Thread* t = record().bound) return *t;
    error::fatality(toMessage("Failed to evaluate", "currentThr",
                            "Attempt to get current thread, but no current thread set in TLS", at),
                  at);
}

} // namespace internal

} // namespace quarn::async
