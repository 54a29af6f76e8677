#pragma once
// quarncom::LoadLogScope: the toolkit's work of one load, as the log adapter
// sees it. Loads run on many threads at once, and the toolkit hands each of its
// events to the adapter on the thread that caused it: an open scope tells the
// adapter which events belong to the load of its thread, and its end tells it
// that the load is over.
//
//     {
//         const LoadLogScope load;
//         file.read(...);   // the toolkit's events of this read are the load's
//     }                     // what the adapter kept for the load ends here
//
// A scope opened while another is open on the same thread joins it: the
// outermost scope is the load.

#include <memory>

namespace quarncom {

class LoadLogScope {
public:
    /// What a log adapter keeps for one load, owned by the load.
    class State {
    public:
        virtual ~State() = default;
        /// Called once, on the load's thread, when the load ends; the state is
        /// destroyed after it.
        virtual void loadEnded() noexcept = 0;
    };

    /// Opens a load on the calling thread, or joins the one open there.
    LoadLogScope() noexcept;
    /// The outermost scope ends the load: the state kept for it ends.
    ~LoadLogScope();

    LoadLogScope(const LoadLogScope&) = delete;
    LoadLogScope& operator=(const LoadLogScope&) = delete;

    /// Whether a load is open on the calling thread.
    static bool inLoad() noexcept;

    /// The state kept for the load open on the calling thread; null when none
    /// was kept, and outside a load.
    static State* state() noexcept;

    /// Keeps `state` for the load open on the calling thread, in place of any
    /// kept before (which ends then). Outside a load `state` is destroyed at once
    /// without ending.
    static void keep(std::unique_ptr<State> state) noexcept;

private:
    /// The scope this one joined; null in the outermost, which holds the state.
    LoadLogScope* outer_;
    std::unique_ptr<State> state_;
};

} // namespace quarncom
