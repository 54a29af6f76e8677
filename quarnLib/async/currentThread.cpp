#include "quarnLib/async/currentThread.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace quarn::async {

namespace {

struct PushedName {
    std::uint64_t id;
    string::Str name;
};

struct ThreadRecord {
    std::optional<string::Str> name;
    std::vector<PushedName> pushed;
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
    if (r.name) return *r.name;
    return string::Str("Unknown");
}

void setCurrentThreadName(string::Str name) { record().name = std::move(name); }

Scope<> pushThreadName(string::Str name) {
    ThreadRecord& r = record();
    const std::uint64_t id = nextPushId.fetch_add(1, std::memory_order_relaxed);
    r.pushed.push_back({id, std::move(name)});
    return Scope<>([id] {
        auto& pushed = record().pushed;
        const auto it = std::find_if(pushed.begin(), pushed.end(), [id](const PushedName& p) { return p.id == id; });
        if (it != pushed.end()) pushed.erase(it);
    });
}

} // namespace quarn::async
