#pragma once
// quarn::Deferred<T>: an explicitly initialised process-wide object.
//
// init stores an initialisation function; the first get after it constructs T
// (default construction) and runs the function on it. A function that returns an
// error is kept and runs again on the next get, with the same T; after a success
// it is dropped. deinit clears the initialised state and runs a shut-down
// function on T when T exists; T itself lives until the Deferred is destroyed
// (process exit for the usual function-local static). All three take one
// recursive lock, and the functions run while it is held.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/util/typeName.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <source_location>

namespace quarn {

template <class T>
class Deferred {
public:
    using InitFunction = std::function<Error(T&)>;
    using DeinitFunction = std::function<void(T&)>;

    Deferred() = default;
    Deferred(const Deferred&) = delete;
    Deferred& operator=(const Deferred&) = delete;

    /// Marks the object initialised and replaces the stored initialisation function.
    void init(InitFunction function) {
        const std::lock_guard lock(mutex_);
        initFunction_ = std::move(function);
        initialized_ = true;
    }

    /// The object, constructed and initialised on first use; InvalidState before
    /// init or after deinit, or the error of the initialisation function.
    ErrorOr<std::reference_wrapper<T>> get(
        const std::source_location& location = std::source_location::current()) noexcept {
        return guarded([&]() -> ErrorOr<std::reference_wrapper<T>> {
            if (!initialized_) return notInitialized(location);
            const std::lock_guard lock(mutex_);
            if (!initialized_) return notInitialized(location);
            if (!storage_) storage_.emplace();
            if (initFunction_) {
                Error e = initFunction_(*storage_);
                if (e.failed()) return e;
                initFunction_ = nullptr;
            }
            return std::ref(*storage_);
        });
    }

    /// Clears the initialised state and drops a pending initialisation function;
    /// runs `function` on the object when it exists. A second call does nothing.
    void deinit(const DeinitFunction& function) {
        const std::lock_guard lock(mutex_);
        if (!initialized_) return;
        initialized_ = false;
        initFunction_ = nullptr;
        if (storage_ && function) function(*storage_);
    }

    bool initialized() const noexcept { return initialized_; }

private:
    static Error notInitialized(const std::source_location& location) {
        return makeError(error::Code::InvalidState,
                         toMessage("Global", util::typeName<T, false>(), "has not been initialized"), std::nullopt,
                         location);
    }

    std::optional<T> storage_;
    std::atomic<bool> initialized_ = false;
    std::recursive_mutex mutex_;
    InitFunction initFunction_;
};

} // namespace quarn
