// The library start-up changes process-wide state (signal masks, threads, the
// current thread's binding), so each check runs in a child process of its own
// and reports through its exit status.

#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/async/Thread.h"
#include "quarnLib/async/currentThread.h"
#include "quarnLib/async/global.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/init.h"
#include "quarnLib/plat/signals.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

namespace quarn {
namespace {

TEST(LibraryInitTest, StartsEverythingInOrderAndEndsItAgain) {
    EXPECT_EXIT(
        {
            const char* argv[] = {"ferrow"};
            const Quarn::LibApp app("ferrow", 1, argv);
            const Error e = init();
            if (e.failed()) std::_Exit(2);
            // The default executors come up on first use.
            std::promise<void> ran;
            auto task = async::startTask("probe", [&] { ran.set_value(); });
            if (!task.hasValue()) std::_Exit(3);
            ran.get_future().wait();
            if (task.value().join().failed()) std::_Exit(4);
            // The dispatcher runs: starting it again is refused.
            if (!plat::init().is(error::Code::ThreadAlreadyStarted)) std::_Exit(5);
            deinit();
            if (async::internal::currentThreadOrNull() != nullptr) std::_Exit(6);
            if (async::startTask("late", [] {}).hasValue()) std::_Exit(7);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(LibraryInitTest, ReportsTheFirstStepThatFails) {
    EXPECT_EXIT(
        {
            const char* argv[] = {"ferrow"};
            const Quarn::LibApp app("ferrow", 1, argv);
            if (plat::init().failed()) std::_Exit(2); // the dispatcher runs already
            const Error e = init();
            std::_Exit(e.is(error::Code::ThreadAlreadyStarted) && e.message() == "Signal Dispatcher" ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace quarn
