#pragma once
// edge::api::Slot: the plug-in's one object, made by Load and destroyed when a
// later Load replaces it or the library is unloaded.

#include <optional>
#include <utility>

namespace edge::api {

template <class T>
class Slot {
public:
    /// Destroys the object held, if any, then makes a new one. When construction
    /// throws, the slot stays empty and the exception passes on.
    template <class... Args>
    T& replace(Args&&... args) {
        object_.reset();
        return object_.emplace(std::forward<Args>(args)...);
    }
    /// Destroys the object held, if any; the slot is empty afterwards.
    void release() noexcept { object_.reset(); }
    /// The object, or null.
    T* get() noexcept { return object_ ? &*object_ : nullptr; }

private:
    std::optional<T> object_;
};

} // namespace edge::api
