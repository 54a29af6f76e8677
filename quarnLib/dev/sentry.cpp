/*
 * Builds JSON error events and hands them to a replaceable transport callback. init switches the
 * recording on, and the Scope it returns carries the action that switches it off. Breadcrumbs,
 * tags and the user gather in a per-thread record, which a thread must open with useScope or they
 * are dropped. captureError joins that record with the error and calls the transport, while the
 * log hook turns warnings and worse into breadcrumbs. A mutex guards the transport and the last
 * location, the state shared between threads.
 */
#include "quarnLib/dev/sentry.h"

#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/error/StackTrace.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/string/toString.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

namespace quarn::dev::sentry {

namespace {

struct ScopeDeleter {
    void operator()(ThreadScope* scope) const noexcept { deleteThreadScope(scope); }
};

std::atomic<bool> active{false};
std::atomic<std::size_t> breadcrumbLimit{100};
// Each thread reaches its own record alone, so the functions below use it without a lock. It is
// null until useScope runs on that thread.
thread_local std::unique_ptr<ThreadScope, ScopeDeleter> threadRecord;

struct Shared {
    std::mutex mutex;
    internal::Transport transport;
    nlohmann::json location; // the last error's location, sent with every later event
};

Shared& shared() {
    static Shared s;
    return s;
}

const char* levelName(log::Level level) noexcept {
    switch (level) {
    case log::Level::Debug: return "debug";
    case log::Level::Info: return "info";
    case log::Level::Warn: return "warning";
    case log::Level::Error: return "error";
    case log::Level::Fatal: return "fatal";
    default: return "info";
    }
}

nlohmann::json locationObject(const std::source_location& location) {
    return {{"file", location.file_name()},
            {"line", static_cast<std::int32_t>(location.line())},
            {"function_name", location.function_name()}};
}

std::filesystem::path executableFolder() {
    if (const auto* app = Quarn::LibApp::running()) return app->runPath().parent_path();
    std::error_code ec;
    // If the link cannot be read, the error code overload returns an empty path, and the database
    // path becomes the relative ".sentry_native".
    return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

void logSentry(const Error& e) {
    QUARN_LOG_AT(log::Topic::Sentry, e.location(), toStringNoFatality(e));
}

} // namespace

ErrorOr<Scope<ScopeAction>> init(const Config& config, const std::function<void(Options*)>& customize) noexcept {
    return guarded([&]() -> ErrorOr<Scope<ScopeAction>> {
        auto options = std::make_unique<Options>();
        options->dsn = config.dsn;
        options->release = config.release;
        options->dist = config.dist;
        options->databasePath =
            config.databasePath ? *config.databasePath : file::Path(executableFolder() / ".sentry_native");
        // Runs after the defaults are set, so it can override them, and before the active check,
        // so it also runs for an init that is then refused. The options end with this call: the
        // callback must not keep the pointer.
        if (customize) customize(options.get());
        if (active.load()) {
            Error e(error::makeCode(error::Code::InvalidState), "Failed to initialize sentry");
            logSentry(e);
            return e;
        }
        breadcrumbLimit = std::max<std::size_t>(options->maxBreadcrumbs, 1);
        active.exchange(true);
        return Scope<ScopeAction>([] { active.exchange(false); });
    });
}

Scope<ScopeAction> useScope() {
    // A thread has one record at a time: a second call discards the first with its contents. The
    // returned action resets the record of the thread it runs on, so it belongs on the thread that
    // called useScope.
    threadRecord.reset(new ThreadScope());
    return Scope<ScopeAction>([] { threadRecord.reset(); });
}

void deleteThreadScope(ThreadScope* scope) noexcept { delete scope; }

void addBreadcrumb(log::Level level, string::StrView message, std::optional<log::Topic> topic,
                   const log::Fields& fields, const std::source_location& location) {
    if (!active.load() || !threadRecord) return;
    nlohmann::json crumb{{"type", "default"}, {"message", std::string(message)}, {"level", levelName(level)}};
    if (topic) crumb["category"] = toString(*topic);
    nlohmann::json data = nlohmann::json::object();
    // Values are stored as JSON text, so the number 5 becomes "5" and a text keeps its quotes. The
    // replace handler substitutes invalid UTF-8, on which dump would otherwise throw.
    for (const auto& [name, value] : fields)
        data[name] = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Merged last, so the location wins over log fields named file, line or function_name.
    data.update(locationObject(location));
    crumb["data"] = std::move(data);

    // Makes room before adding: at a limit of 100, a full queue drops its oldest entry to 99 and
    // the new one brings it back to 100.
    auto& queue = threadRecord->breadcrumbs;
    while (!queue.empty() && queue.size() >= breadcrumbLimit.load()) queue.pop_front();
    queue.push_back(std::move(crumb));
}

void setTag(string::Str name, string::Str value) {
    if (!active.load() || !threadRecord) return;
    threadRecord->tags[std::move(name)] = std::move(value);
}

void setUser(string::Str ipAddress, std::optional<string::Str> id) {
    if (!active.load() || !threadRecord) return;
    nlohmann::json user{{"ip_address", std::string(ipAddress)}};
    if (id) user["id"] = std::string(*id);
    // Replaces the whole user, so an id from an earlier call does not survive a call without one.
    threadRecord->user = std::move(user);
}

void captureError(const Error& error) {
    if (!active.load()) return;
    nlohmann::json event = nlohmann::json::object();
    internal::Transport transport;
    {
        auto& s = shared();
        const std::lock_guard lock(s.mutex);
        s.location = locationObject(error.location());
        event["contexts"] = {{"location", s.location}};
        // Copied under the lock and called after its release, so a slow transport does not hold up
        // other threads and one that calls setTransport does not deadlock.
        transport = s.transport;
    }
    const error::StackTrace trace;
    event["exception"] = {{"type", toString(error.code())},
                          {"value", std::string(error.message())},
                          {"stacktrace", std::string(trace.__toString())}};
    if (threadRecord) {
        // The user and the breadcrumbs are moved out and go with this event alone; tags are copied
        // and stay for later events of the thread.
        if (auto user = std::exchange(threadRecord->user, std::nullopt)) event["user"] = std::move(*user);
        if (!threadRecord->breadcrumbs.empty()) {
            nlohmann::json list = nlohmann::json::array();
            for (auto& crumb : threadRecord->breadcrumbs) list.push_back(std::move(crumb));
            threadRecord->breadcrumbs.clear();
            event["breadcrumbs"] = std::move(list);
        }
        if (!threadRecord->tags.empty()) {
            nlohmann::json tags = nlohmann::json::object();
            for (const auto& [name, value] : threadRecord->tags) tags[name] = std::string(value);
            event["tags"] = std::move(tags);
        }
    }
    // With no transport set the event is dropped, though the thread's user and breadcrumbs are
    // already used up.
    if (transport) transport(event);
}

void logHook(std::optional<log::Level> level, string::StrView message, std::optional<log::Topic> topic,
             const log::Fields& fields, const std::source_location& location) {
    // Messages without a level are ignored, and None is excluded by name rather than left to the
    // ordering.
    if (level && *level >= log::Level::Warn && *level != log::Level::None)
        addBreadcrumb(*level, message, topic, fields, location);
}

namespace internal {

void setTransport(Transport transport) {
    auto& s = shared();
    const std::lock_guard lock(s.mutex);
    // A captureError that has already taken its copy may still call the previous transport after
    // this returns.
    s.transport = std::move(transport);
}

// Null outside useScope. The pointer is valid only until the calling thread's record is reset or
// replaced.
const ThreadScope* threadScope() noexcept { return threadRecord.get(); }

} // namespace internal
} // namespace quarn::dev::sentry
