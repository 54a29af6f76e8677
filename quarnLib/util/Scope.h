#pragma once
// quarn::Scope: a guard that runs an action once when it ends.
//
// Registrations (event subscriptions, pushed names and prefixes, ...) return a
// Scope whose action undoes them. The action runs when the Scope is destroyed,
// reset or overwritten by a move, if the Scope is armed and the action is not
// empty; an exception thrown by the action is swallowed. Moving a Scope moves the
// duty to run the action; a moved-from, released or default-constructed Scope
// runs nothing. The action object and what it captures are destroyed with the Scope.

#include <concepts>
#include <functional>
#include <type_traits>
#include <utility>

namespace quarn {

template <class F = std::function<void()>>
class Scope {
public:
    using Action = F;

    Scope() noexcept(std::is_nothrow_default_constructible_v<F>) = default;
    explicit Scope(F action) noexcept(std::is_nothrow_move_constructible_v<F>)
        : action_(std::move(action)), armed_(true) {}

    Scope(Scope&& other) noexcept(std::is_nothrow_move_constructible_v<F>)
        : action_(std::move(other.action_)), armed_(std::exchange(other.armed_, false)) {}

    /// Takes over a Scope of another action type (for example a lambda into a
    /// Scope over std::function).
    template <class G>
        requires(!std::is_same_v<G, F> && std::is_constructible_v<F, G &&>)
    Scope(Scope<G>&& other) : action_(std::move(other.action_)), armed_(std::exchange(other.armed_, false)) {}

    /// Ends this Scope (runs its action), then takes over the other one.
    Scope& operator=(Scope&& other) noexcept(std::is_nothrow_move_assignable_v<F>) {
        if (this != &other) {
            runOnce();
            action_ = std::move(other.action_);
            armed_ = std::exchange(other.armed_, false);
        }
        return *this;
    }

    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    ~Scope() { runOnce(); }

    /// Disarms the Scope: its action will not run.
    void release() noexcept { armed_ = false; }

    /// Ends the Scope now: runs the action when armed and disarms it.
    void reset() noexcept { runOnce(); }

    /// True while the action is still to run.
    bool armed() const noexcept { return armed_ && hasAction(); }

private:
    template <class G>
    friend class Scope;

    bool hasAction() const noexcept {
        if constexpr (std::is_constructible_v<bool, const F&>)
            return static_cast<bool>(action_);
        else
            return true;
    }

    void runOnce() noexcept {
        if (!std::exchange(armed_, false) || !hasAction()) return;
        try {
            action_();
        } catch (...) {
            // The end of a scope cannot report; the action's failure is dropped.
        }
    }

    F action_{};
    bool armed_ = false;
};

template <class F>
Scope(F) -> Scope<F>;

} // namespace quarn
