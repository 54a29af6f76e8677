// signal-probe: starts the library, prints "ready" and waits for the global stop.
//
//   signal-probe [--daemon] [--stuck]
//
// --daemon  SIGHUP means Reload, as for a daemon.
// --stuck   runs a default task that never ends and waits for it after the stop,
//           so the orderly shutdown never finishes (a second signal or the kill
//           cord ends the process).
// Log records go to standard error at level Debug.

#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/async/ConditionMutex.h"
#include "quarnLib/async/currentThread.h"
#include "quarnLib/async/global.h"
#include "quarnLib/async/wait.h"
#include "quarnLib/init.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/plat/signals.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <latch>
#include <optional>
#include <thread>

int main(int argc, char** argv) {
    bool stuck = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--daemon") == 0) {
            quarn::plat::setHangupIsReload(true);
        } else if (std::strcmp(argv[i], "--stuck") == 0) {
            stuck = true;
        } else {
            std::fprintf(stderr, "usage: signal-probe [--daemon] [--stuck]\n");
            return 2;
        }
    }
    // Only the program name: with "--daemon" the application would not log to the console.
    const quarn::Quarn::LibApp app("signal-probe", 1, argv);
    if (quarn::Error e = quarn::init(); e.failed()) {
        std::fprintf(stderr, "init failed: %s\n", e.what());
        return 2;
    }
    quarn::log::setLevel(quarn::log::Level::Debug);

    std::optional<quarn::async::Task> blocker;
    // Set once the blocking task runs: a stop before that would cancel it
    // unrun, and the shutdown would not wait for it.
    std::latch running(1);
    if (stuck) {
        auto task = quarn::async::startTask("blocker", [&running] {
            running.count_down();
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        });
        if (!task.hasValue()) {
            std::fprintf(stderr, "task failed: %s\n", task.error().what());
            return 2;
        }
        blocker.emplace(std::move(task.value()));
        running.wait();
    }
    std::printf("ready\n");
    std::fflush(stdout);

    // The main thread's stop token is the global stop.
    {
        quarn::async::ConditionMutex idle;
        auto lock = idle.lock();
        quarn::async::waitUntil(idle, lock, [] { return quarn::async::stopRequested(); },
                                quarn::async::currentStopToken());
    }
    if (blocker) (void)blocker->join();
    quarn::deinit();
    std::printf("clean exit\n");
    return 0;
}
