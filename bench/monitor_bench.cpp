// The path monitor under a burst: 10,000 files created in 100 folders.
// Reports how many creations never reached the callback ("lost") and the delay
// from each file's creation to its Add report (mean, 99th percentile, max).

#include "quarnLib/file/PathMonitor.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quarn::file::Path;
using quarn::file::PathMonitor;
using quarn::file::PathMonitorAction;

// Matches each file's creation with its report by the number in the file name. The loop body
// stamps created[i] and the monitor's callback stamps reported[i]; a mutex guards what the
// callback writes, and a condition variable wakes the waiting loop after the last file. Folder
// setup, monitor teardown and the statistics run with the timer paused. Each iteration overwrites
// the figures, so the counters hold those of the last one.
constexpr int folderCount = 100;
constexpr int fileCount = 10'000;

void monitorBurst(benchmark::State& state) {
    double lost = 0, meanMs = 0, p99Ms = 0, maxMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string root = (fs::temp_directory_path() / "ferrow-monitor-bench-XXXXXX").string();
        if (::mkdtemp(root.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        for (int d = 0; d < folderCount; ++d) fs::create_directory(root + "/d" + std::to_string(d));
        std::vector<Clock::time_point> created(fileCount), reported(fileCount);
        std::vector<bool> seen(fileCount, false);
        std::mutex m;
        std::condition_variable cv;
        int received = 0;
        auto monitor = std::make_unique<PathMonitor>("bench");
        const auto error = monitor->start(Path(root), [&](const Path& path, PathMonitorAction action) {
            if (action != PathMonitorAction::Add) return;
            const std::string name = path.filename().toGenericUtf8();
            // Only names such as f1234 go on: the folders d0 to d99 are dropped here, before stoi,
            // which throws when it finds no number.
            if (name.size() < 2 || name[0] != 'f') return;
            const int i = std::stoi(name.substr(1));
            // Taken before the lock, so that waiting for the mutex does not add to the delay.
            const auto now = Clock::now();
            const std::lock_guard g(m);
            // A second Add for the same file is ignored, so received counts distinct files and
            // reaches fileCount only when all were seen.
            if (i < 0 || i >= fileCount || seen[i]) return;
            seen[i] = true;
            reported[i] = now;
            if (++received == fileCount) cv.notify_all();
        });
        if (error.failed()) {
            state.SkipWithError(error.what());
            break;
        }
        state.ResumeTiming();

        for (int i = 0; i < fileCount; ++i) {
            const std::string file = root + "/d" + std::to_string(i % folderCount) + "/f" + std::to_string(i);
            // Stamped before the open, so the delay includes the creation itself and cannot come
            // out negative.
            created[i] = Clock::now();
            const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd >= 0) ::close(fd);
        }
        {
            // Wait for all reports, or until none has come for two seconds.
            std::unique_lock l(m);
            // No count equals -1, so the first round runs even with nothing received; a later one
            // starts only if the round before brought a new file.
            int before = -1;
            while (received < fileCount && received != before) {
                before = received;
                cv.wait_for(l, std::chrono::seconds(2), [&] { return received == fileCount; });
            }
        }

        state.PauseTiming();
        // The reads of seen and reported below take no lock, so the monitor must be gone first.
        monitor.reset();
        std::vector<double> delays;
        for (int i = 0; i < fileCount; ++i) {
            if (seen[i]) delays.push_back(std::chrono::duration<double, std::milli>(reported[i] - created[i]).count());
        }
        std::sort(delays.begin(), delays.end());
        lost = fileCount - static_cast<double>(delays.size());
        if (!delays.empty()) {
            double sum = 0;
            for (double d : delays) sum += d;
            meanMs = sum / static_cast<double>(delays.size());
            // With 10,000 delays this is index 9900, with a single one index 0; it stays below the
            // size.
            p99Ms = delays[delays.size() * 99 / 100];
            maxMs = delays.back();
        }
        fs::remove_all(root);
        state.ResumeTiming();
    }
    state.counters["lost"] = lost;
    state.counters["latency_mean_ms"] = meanMs;
    state.counters["latency_p99_ms"] = p99Ms;
    state.counters["latency_max_ms"] = maxMs;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * fileCount);
}

} // namespace

BENCHMARK(monitorBurst)->Unit(benchmark::kMillisecond)->Iterations(3);
