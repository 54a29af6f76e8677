#pragma once
// The sink registry and the dispatch of records.
//
// Code writes records through QUARN_LOG (log/writeMessage.h), which tests the
// selector first and builds the message only when it passes; write does not
// filter again.

#include "quarnLib/conf/lockGlobal.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/log/Sink.h"
#include "quarnLib/log/State.h"

// Fields are a map of JSON values: a caller that builds them (an empty map
// included) needs nlohmann/json.hpp.
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <source_location>
#include <utility>

namespace quarn::log {

void registerSink(const std::shared_ptr<Sink>& sink) noexcept;
void unregisterSink(const std::shared_ptr<Sink>& sink) noexcept;
/// A copy of the registered set.
SinkSet sinks() noexcept;

/// Builds a sink of type S, registers it and returns it.
template <class S, class... Args>
ErrorOr<std::shared_ptr<S>> registerSink(Args&&... args) noexcept {
    return guarded([&]() -> ErrorOr<std::shared_ptr<S>> {
        auto sink = std::make_shared<S>(std::forward<Args>(args)...);
        registerSink(std::shared_ptr<Sink>(sink));
        return sink;
    });
}

/// The global configuration lock, taken for the caller.
conf::GlobalLock lockGlobal(const std::source_location& location = std::source_location::current());

/// Hands one record, stamped with the current whole second, to every registered
/// sink, under the global lock. A sink that throws is reported and skipped.
void write(const Selector& selector, const string::Str& message, const Fields& fields,
           const std::source_location& location = std::source_location::current()) noexcept;

} // namespace quarn::log
