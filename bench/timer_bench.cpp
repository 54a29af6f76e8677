// Timer lateness: how long after its due time a timer's callback actually runs,
// with 1, 100 and 1000 timers due at about the same moment on one executor over
// a pool of 16 threads. The due time is taken as the start of the timer plus its
// delay, so the time to the timer's first service pass counts as lateness too.
// Reports the mean and the max lateness in microseconds.

#include "quarnLib/async/ThreadPool.h"
#include "quarnLib/async/Timer.h"
#include "quarnLib/async/TimerExecutor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto delay = 50ms;

void timerLateness(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    quarn::async::ThreadPool pool("benchpool", quarn::async::ThreadPool::Options{16, false, quarn::time::Duration(20s)});
    if (pool.init().failed()) throw std::runtime_error("pool init failed");
    quarn::async::TimerExecutor exec("benchexec", pool);
    if (exec.init().failed()) throw std::runtime_error("executor init failed");

    double sumUs = 0, maxUs = 0, samples = 0;
    for (auto _ : state) {
        std::vector<Clock::time_point> due(count), called(count);
        std::vector<quarn::async::Timer> timers;
        timers.reserve(count);
        std::mutex m;
        std::condition_variable cv;
        std::size_t done = 0;
        quarn::async::TimerOptions options;
        options.delayFirstCall = true;
        options.stopOnSuccess = true;
        for (std::size_t i = 0; i < count; ++i) {
            due[i] = Clock::now() + delay;
            auto t = exec.start("t" + std::to_string(i), quarn::time::Duration(delay), [&, i] {
                called[i] = Clock::now();
                const std::lock_guard g(m);
                ++done;
                cv.notify_one();
                return quarn::Error();
            }, options);
            if (!t.hasValue()) throw std::runtime_error("timer start failed");
            timers.push_back(std::move(t).value());
        }
        {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return done == count; });
        }
        for (auto& t : timers) (void)t.stop();
        for (std::size_t i = 0; i < count; ++i) {
            const double us = std::chrono::duration<double, std::micro>(called[i] - due[i]).count();
            sumUs += us;
            maxUs = std::max(maxUs, us);
            samples += 1;
        }
    }
    state.counters["mean_us"] = samples > 0 ? sumUs / samples : 0;
    state.counters["max_us"] = maxUs;
    exec.deinit();
}

BENCHMARK(timerLateness)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
