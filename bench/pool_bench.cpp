// Thread pool: time from allocate to the work's first instruction.
//
// Warm: the slot's thread is alive and waits for work (idle exit off).
// Cold: the slot's thread ended through idle exit, so allocate starts a new one.
// The figure is the manual time per iteration (allocate-to-run); the join that
// frees the slot afterwards is not counted.

#include "quarnLib/async/ThreadPool.h"
#include "quarnLib/async/currentThread.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using quarn::async::ThreadPool;

void allocateToRun(benchmark::State& state, bool warm) {
    ThreadPool pool("bench", ThreadPool::Options{1, !warm, quarn::time::Duration(std::chrono::microseconds(1))});
    if (pool.init().failed()) {
        state.SkipWithError("pool init failed");
        return;
    }
    for (auto _ : state) {
        if (!warm) {
            // Let the idle slot thread end so that this allocation starts a new one.
            state.PauseTiming();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            state.ResumeTiming();
        }
        std::atomic<Clock::time_point::rep> ranAt{0};
        const auto begin = Clock::now();
        auto reservation = pool.allocate([&] { ranAt.store(Clock::now().time_since_epoch().count()); }, "work");
        if (!reservation.hasValue()) {
            state.SkipWithError("allocate failed");
            break;
        }
        (void)reservation.value().join();
        const auto ran = Clock::time_point(Clock::duration(ranAt.load()));
        state.SetIterationTime(std::chrono::duration<double>(ran - begin).count());
    }
    pool.deinit();
}

void BM_AllocateToRunWarmSlot(benchmark::State& state) { allocateToRun(state, true); }
void BM_AllocateToRunColdSlot(benchmark::State& state) { allocateToRun(state, false); }

BENCHMARK(BM_AllocateToRunWarmSlot)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AllocateToRunColdSlot)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
