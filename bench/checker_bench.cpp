// An idle cloud poller in real time: a PeriodicChecker whose cloud never has
// anything, on the steady clock and the process-wide default executors, as the
// services run. Its own main; prints one table.
//
// 1. Check gaps: min_check_interval 200 ms, max_check_interval 1.6 s, for about
//    12 s. Each gap between two fetches against its nominal back-off (200, 400,
//    800, 1600, 1600, ... ms): how late it came (its 5 % jitter is the timer's
//    own spread and is reported apart), and the process's wake-ups (voluntary
//    context switches of every thread, getrusage) per check.
// 2. One hour compressed: the defaults of the HL7 outbound service (20 s, 120 s)
//    scaled down 1000 times (20 ms, 120 ms), for 3.6 s. The requests counted are
//    those of an idle service's first hour at the defaults; the wake-ups counted
//    are those that follow the checks (the pools' idle time-outs of 20 s are not
//    scaled, so time-driven wake-ups are left out of this figure and given by
//    phase 3).
// 3. Quiet: the real defaults (20 s, 120 s) once the second check has run, for
//    30 s with no check due: the wake-ups of an idle poller between checks.
//
// Wake-ups per hour at the defaults: those of phase 2 (after the checks) plus
// phase 3's rate (between checks) times the hour.

#include "edgeLib/Config.h"
#include "edgeLib/service/PeriodicChecker.h"
#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/async/global.h"
#include "quarnLib/conf/Doc.h"

#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Idle {
    quarn::string::Str id;
};

/// A poller of the hl7-outbound section whose cloud is always empty.
class IdlePoller final : public edge::service::PeriodicChecker<edge::Config::Services::HL7Outbound,
                                                               quarn::log::Topic::HL7Outbound, Idle> {
public:
    IdlePoller() : PeriodicChecker(quarn::string::Str("hl7-outbound")) {}
    ~IdlePoller() override { deinit(); }

    std::vector<Clock::time_point> fetches() const {
        const std::lock_guard g(m_);
        return fetches_;
    }

protected:
    std::vector<Idle> fetchItems() override {
        const std::lock_guard g(m_);
        fetches_.push_back(Clock::now());
        return {};
    }
    quarn::time::Duration handleItem(const Idle&) override { return {}; }
    void onSuccessfulHandling(const Idle&, quarn::time::Duration) noexcept override {}
    void onFailedHandling(const Idle&, quarn::Error, std::uint64_t, bool) noexcept override {}

private:
    mutable std::mutex m_;
    std::vector<Clock::time_point> fetches_;
};

long wakeUps() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

void configure(const char* minCheck, const char* maxCheck) {
    quarn::conf::globalDoc().loadJson(nlohmann::json{
        {"services", {{"hl7-outbound", {{"min_check_interval", minCheck}, {"max_check_interval", maxCheck}}}}}});
}

/// The nominal gap after the k-th empty reply (k from 0).
double nominalMs(double minMs, double maxMs, int k) { return std::min(maxMs, minMs * std::pow(2.0, k)); }

struct Run {
    std::vector<Clock::time_point> fetches;
    long wakeUps = 0;
};

Run poll(const char* minCheck, const char* maxCheck, std::chrono::milliseconds window) {
    configure(minCheck, maxCheck);
    IdlePoller poller;
    const long before = wakeUps();
    poller.init();
    std::this_thread::sleep_for(window);
    const long after = wakeUps();
    poller.deinit();
    return {poller.fetches(), after - before};
}

} // namespace

int main() {
    // The application object: configuration values are read through it.
    const char* arguments[] = {"checker_bench"};
    quarn::Quarn::LibApp app{"Ferrow", 1, arguments};
    quarn::async::globalInit(8);

    // 1. Gaps in real time.
    {
        const Run run = poll("200ms", "1600ms", 12s);
        double lateSum = 0, lateMax = 0, spreadMax = 0, offSum = 0;
        int gaps = 0;
        for (std::size_t i = 1; i < run.fetches.size(); ++i, ++gaps) {
            const double gap = std::chrono::duration<double, std::milli>(run.fetches[i] - run.fetches[i - 1]).count();
            const double nominal = nominalMs(200, 1600, static_cast<int>(i) - 1);
            const double off = gap - nominal;
            // Inside the jitter band the difference is the timer's spread, beyond it lateness.
            const double late = std::max(0.0, std::abs(off) - nominal * 0.05);
            spreadMax = std::max(spreadMax, std::abs(off) / nominal * 100);
            offSum += off / nominal * 100;
            lateSum += late;
            lateMax = std::max(lateMax, late);
            std::printf("gap %2d: %8.2f ms (nominal %6.0f ms, %+6.2f %%)\n", gaps + 1, gap, nominal,
                        off / nominal * 100);
        }
        std::printf("mean deviation %+.2f %%\n", gaps ? offSum / gaps : 0.0);
        std::printf("checks %zu in 12 s; largest spread %.2f %% (jitter 5 %%); lateness beyond the jitter: mean %.3f ms, "
                    "max %.3f ms; wake-ups %ld (%.1f per check)\n",
                    run.fetches.size(), spreadMax, gaps ? lateSum / gaps : 0.0, lateMax, run.wakeUps,
                    run.fetches.empty() ? 0.0 : double(run.wakeUps) / double(run.fetches.size()));
    }

    // 2. One hour at the defaults, 1000 times faster.
    {
        const Run run = poll("20ms", "120ms", 3600ms);
        std::printf("scaled hour (20 s / 120 s defaults, 1000x): requests %zu, wake-ups after checks %ld\n",
                    run.fetches.size(), run.wakeUps);
    }

    // 3. Between checks at the real defaults.
    {
        configure("20s", "120s");
        IdlePoller poller;
        poller.init();
        // After the second (empty) fetch the next is due 40 s later.
        while (poller.fetches().size() < 2) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(100ms);
        const long before = wakeUps();
        std::this_thread::sleep_for(30s);
        const long quiet = wakeUps() - before;
        poller.deinit();
        std::printf("quiet 30 s between checks (20 s / 120 s): wake-ups %ld (%.1f per hour)\n", quiet,
                    double(quiet) * 120.0);
    }

    quarn::async::globalDeinit();
    return 0;
}
