// Tasks per second through a task executor: 200 tasks started at once, each
// doing a tiny amount of work, then all joined. Once through the queue (`start`)
// and once directly on free pool threads (`tryStart`).
//
// Run from a Release build: build/<folder>/bench/task_bench
#include "quarnLib/async/TaskExecutor.h"
#include "quarnLib/async/ThreadPool.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using namespace std::chrono_literals;
using quarn::async::Task;
using quarn::async::TaskExecutor;
using quarn::async::ThreadPool;

constexpr int concurrentTasks = 200;

/// A pool with a thread for every task plus the executor's service loop, all
/// started up front.
struct Setup {
    Setup() : pool("bench", ThreadPool::Options{concurrentTasks + 1, false, quarn::time::Duration(60s)}),
              exec("bench", pool) {
        if (pool.init().failed() || exec.init().failed()) std::abort();
    }
    ThreadPool pool;
    TaskExecutor exec;
};

template <bool Direct>
void BM_Tasks(benchmark::State& state) {
    Setup s;
    std::atomic<std::uint64_t> sum{0};
    std::vector<Task> tasks;
    tasks.reserve(concurrentTasks);
    for (auto _ : state) {
        for (int i = 0; i < concurrentTasks; ++i) {
            auto work = [&sum, i] { sum.fetch_add(static_cast<std::uint64_t>(i), std::memory_order_relaxed); };
            auto t = Direct ? s.exec.tryStart("t", quarn::time::Duration(10s), work) : s.exec.start("t", work);
            if (!t.hasValue()) {
                state.SkipWithError(t.error().what());
                return;
            }
            tasks.push_back(std::move(t.value()));
        }
        for (Task& t : tasks) benchmark::DoNotOptimize(t.join());
        tasks.clear();
    }
    benchmark::DoNotOptimize(sum.load());
    state.SetItemsProcessed(state.iterations() * concurrentTasks);
}

void BM_StartQueued(benchmark::State& state) { BM_Tasks<false>(state); }
void BM_TryStartDirect(benchmark::State& state) { BM_Tasks<true>(state); }

BENCHMARK(BM_StartQueued)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TryStartDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
