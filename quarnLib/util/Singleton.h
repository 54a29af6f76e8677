#pragma once
// quarn::util::Singleton<T>: gives T one process-wide instance.
//
//     class Registry : public quarn::util::Singleton<Registry> { ... };
//     Registry::instance().add(...);
//
// The instance is created by the first call of instance (thread-safe) and
// destroyed at process exit with the other statics. A call after that
// destruction ends the program through the fatal path; it never touches the
// destroyed object. T may keep its constructor private when it befriends
// Singleton<T>.

#include "quarnLib/error/fatality.h"
#include "quarnLib/string/toMessage.h"

#include <atomic>
#include <source_location>

namespace quarn::util {

template <class T>
class Singleton {
public:
    static T& instance(const std::source_location& location = std::source_location::current()) noexcept {
        static Holder holder;
        T* const p = instance_.load(std::memory_order_acquire);
        if (p == nullptr)
            error::fatality(toMessage("Failed to evaluate", "instance_", "Access of de-initialized singleton"),
                          location);
        return *p;
    }

protected:
    Singleton() = default;
    ~Singleton() = default;
    Singleton(const Singleton&) = delete;
    Singleton& operator=(const Singleton&) = delete;

private:
    struct Holder {
        Holder() : object(makeObject()) { instance_.store(&object, std::memory_order_release); }
        ~Holder() { instance_.store(nullptr, std::memory_order_release); }
        T object;
    };

    static T makeObject() { return T(); }

    // Constant-initialised and trivially destructible: still readable after the
    // instance is gone.
    static inline std::atomic<T*> instance_{nullptr};
};

} // namespace quarn::util
