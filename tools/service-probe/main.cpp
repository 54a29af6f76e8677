// service-probe: runs an idle service body until it is stopped.
//
//   service-probe [--daemon]
//
// Prints "running" when the body starts and "deinit" when the application's
// teardown runs; the exit status is run's value. Log records go to standard error.

#include "quarnLib/async/ConditionMutex.h"
#include "quarnLib/async/currentThread.h"
#include "quarnLib/async/wait.h"
#include "quarnLib/init.h"
#include "quarnLib/plat/service/QuarnLibService.h"

#include <cstdio>

namespace {

class ProbeService : public quarn::plat::QuarnLibService {
public:
    using QuarnLibService::QuarnLibService;

    int serviceRun() override {
        std::printf("running\n");
        std::fflush(stdout);
        quarn::async::ConditionMutex idle;
        auto lock = idle.lock();
        quarn::async::waitUntil(idle, lock, [] { return quarn::async::stopRequested(); },
                                quarn::async::currentStopToken());
        return 0;
    }

    void deinit() override {
        std::printf("deinit\n");
        std::fflush(stdout);
        QuarnLibService::deinit();
    }
};

} // namespace

int main(int argc, char** argv) {
    ProbeService service(argc, argv, "service-probe");
    if (quarn::Error e = quarn::init(); e.failed()) {
        std::fprintf(stderr, "init failed: %s\n", e.what());
        return 2;
    }
    const int status = service.run();
    std::printf("exit %d\n", status);
    return status;
}
