#pragma once
// The crash and event reporting layer: per-thread context (tags, a user, a
// bounded queue of breadcrumbs made from log records) and errors sent as events
// with that context. The layer is inactive until init succeeds; while inactive
// every operation but useScope and deleteThreadScope returns at once. Events go
// to a transport that sends nothing unless another one is installed.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/file/Path.h"
#include "quarnLib/log/types.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/util/Scope.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <source_location>

namespace quarn::dev::sentry {

/// What init is started with. The DSN names a reporting endpoint: a setting, never built in.
struct Config {
    string::Str dsn;
    string::Str release;
    string::Str dist;
    std::optional<file::Path> databasePath;
};

/// The options made from a Config, handed to the customising callback before start.
struct Options {
    string::Str dsn;
    string::Str release;
    string::Str dist;
    file::Path databasePath;
    std::size_t maxBreadcrumbs = 100;
};

/// A thread's context, sent with its next event.
struct ThreadScope {
    std::map<string::Str, string::Str> tags;
    std::optional<nlohmann::json> user;
    std::deque<nlohmann::json> breadcrumbs; // oldest first
};

using ScopeAction = std::function<void()>;

/// Starts the layer: the options from `config` (database folder: the configured
/// one, else ".sentry_native" in the executable's folder), then `customize` when
/// not empty. The returned Scope stops the layer when it ends. An exception from
/// `customize` is returned as an Error and leaves the layer inactive.
ErrorOr<Scope<ScopeAction>> init(const Config& config, const std::function<void(Options*)>& customize) noexcept;

/// Gives the calling thread a fresh context (dropping one it had); the Scope
/// deletes the calling thread's context when it ends.
Scope<ScopeAction> useScope();

/// Deletes a context (null: nothing).
void deleteThreadScope(ThreadScope* scope) noexcept;

/// Appends a breadcrumb to the thread's queue, dropping the oldest when full.
void addBreadcrumb(log::Level level, string::StrView message, std::optional<log::Topic> topic,
                   const log::Fields& fields, const std::source_location& location);
/// Sets a tag of the thread's context (replacing an earlier value).
void setTag(string::Str name, string::Str value);
/// Sets the user of the thread's context.
void setUser(string::Str ipAddress, std::optional<string::Str> id);
/// Sends `error` as an event with the thread's context; the user and the
/// breadcrumbs move into the event, the tags stay.
void captureError(const Error& error);

/// A log hook: a breadcrumb for records of level Warn or higher.
void logHook(std::optional<log::Level> level, string::StrView message, std::optional<log::Topic> topic,
             const log::Fields& fields, const std::source_location& location);

namespace internal {

/// Receives each event; the default one sends nothing.
using Transport = std::function<void(const nlohmann::json& event)>;
/// Installs `transport` (empty: the one that sends nothing).
void setTransport(Transport transport);

/// The calling thread's context, or null.
const ThreadScope* threadScope() noexcept;

} // namespace internal
} // namespace quarn::dev::sentry
