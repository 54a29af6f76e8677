// The watched-folder template with a stub service whose handleFile returns true
// at once: how fast a folder empties, how long a file waits, and what a rescan
// costs.
//
//   DropAtOnce/<files>/<nested>/<file_threads>  files written into a running
//       folder at once (flat, or 100 subfolders), timed from the first write to
//       the folder being empty again. Counters: files/s, peak RSS (MB, VmHWM reset
//       before each run), the most threads the process had.
//   Latency/<files per second>  files written one by one at that rate for 3 s;
//       p50 and p99 from a file's close to the end of its handleFile (the
//       deletion follows in the same run). min_file_interval is 100 ms, the
//       settle time every file waits.
//   FailsafeScan/<files>  one rescan of a folder whose files are all in flight
//       (min_file_interval 1 h): the walk, admission and lookups; the first scan
//       (which makes every context and timer) is reported as first_scan_s.
//
//   build/bench/bench/dirmon_bench [--benchmark_filter=...]

#include "edgeLib/Config.h"
#include "edgeLib/service/DirMonitor.h"
#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/init.h"
#include "quarnLib/log/Options.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quarn::file::Path;
using namespace std::chrono_literals;

// Handler threads and the benchmark thread share this object: the count is atomic, the list of
// times is guarded by the mutex, and the recording switch is a plain bool that has to be set
// before init().
class Stub final : public edge::service::DirMonitor<edge::Config::Services::DicomDir, quarn::log::Topic::DicomFolder, true> {
public:
    explicit Stub(quarn::string::Str name) : DirMonitor(std::move(name)) {}
    // The override of handleFile and the members it uses are gone once this destructor has
    // finished, before the base's destructor runs, so deinit() has to be called here and not be
    // left to the base.
    ~Stub() override { deinit(); }

    // Counts finished calls of handleFile, not distinct files. The benchmarks poll it to learn
    // when their files are through.
    std::atomic<std::uint64_t> handled{0};
    std::mutex m;
    std::vector<std::pair<std::string, Clock::time_point>> done;
    bool record = false;

    // Calls the rescan hook directly, so that FailsafeScan can time it without waiting for the 1 h
    // failsafe intervals that configure sets.
    quarn::Error scan() { return onFailsafe(); }

protected:
    quarn::ErrorOr<bool> handleFile(const Path& path, quarn::file::Stream&, std::uint32_t) override {
        if (record) {
            const std::lock_guard g(m);
            done.emplace_back(path.filename().toGenericUtf8(), Clock::now());
        }
        // Raised only after the entry is in the list: once Latency sees the full count, the
        // entries of all the calls counted are there to read.
        handled.fetch_add(1);
        return true;
    }
};

// The process id keeps two runs at the same time apart. Within one process the benchmarks share
// this folder, so each empties it before use and removes it at the end.
fs::path benchRoot() {
    const char* tmp = std::getenv("TMPDIR");
    return fs::path(tmp != nullptr ? tmp : "/tmp") / ("dirmon-bench-" + std::to_string(::getpid()));
}

// Each benchmark calls this before it makes its Stub, whose name is the same "dicom-dir" as the
// section filled here.
void configure(const fs::path& root, int threads, const char* minInterval) {
    quarn::conf::globalDoc().loadJson({{"services",
                                        {{"dicom-dir",
                                          {{"path", root.native()},
                                           {"file_threads", threads},
                                           {"min_file_interval", minInterval},
                                           {"max_file_interval", "1s"},
                                           {"failsafe_idle_interval", "1h"},
                                           {"failsafe_kickback_interval", "1h"}}}}}});
}

// On Linux, writing 5 sets VmHWM back to the current resident size, not to zero, so a later peak
// still includes what the process held at this point. The temporary stream is flushed and closed
// at the end of the statement.
void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The key must include the colon, as the number is parsed right behind it: stol skips the blanks
// and stops at the unit, so "VmHWM:   5120 kB" gives 5120. Without a matching line the result is
// 0.
long statusValue(const char* key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
    return 0;
}

long threadCount() { return statusValue("Threads:"); }

// The file is closed before the return, so a time taken right after the call is the time of the
// close that Latency measures from.
void writeOne(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return;
    static const std::string payload(1024, 'd');
    if (::write(fd, payload.data(), payload.size()) < 0) std::abort();
    ::close(fd);
}

void DropAtOnce(benchmark::State& state) {
    const auto files = static_cast<std::uint64_t>(state.range(0));
    const bool nested = state.range(1) != 0;
    const int threads = static_cast<int>(state.range(2));
    const fs::path root = benchRoot();
    double seconds = 0;
    long peakThreads = 0;
    for (auto _ : state) {
        fs::remove_all(root);
        fs::create_directories(root);
        // The subfolders exist before init() and before the clock starts, so making them is not
        // part of the time.
        if (nested)
            for (int d = 0; d < 100; ++d) fs::create_directories(root / ("d" + std::to_string(d)));
        configure(root, threads, "10ms");
        Stub stub("dicom-dir");
        stub.init();
        resetPeakRss();
        const auto start = Clock::now();
        std::thread sampler([&] {
            while (stub.handled.load() < files || stub.contextCount() != 0) {
                peakThreads = std::max(peakThreads, threadCount());
                std::this_thread::sleep_for(5ms);
            }
        });
        for (std::uint64_t i = 0; i < files; ++i) {
            const std::string name = "f" + std::to_string(i);
            // The remainder matches the 100 folders made above: file 250 goes to d50/f250.
            writeOne(nested ? root / ("d" + std::to_string(i % 100)) / name : root / name);
        }
        const auto until = start + std::chrono::minutes(10);
        // The count alone is not enough, because a file is deleted only after its handleFile has
        // returned; no contexts alone is not enough either, as that can hold before the first file
        // is noticed.
        while ((stub.handled.load() < files || stub.contextCount() != 0) && Clock::now() < until)
            std::this_thread::sleep_for(1ms);
        // Taken before the join, so the sampler's last sleep of up to 5 ms is not counted. The
        // join in turn makes the plain peakThreads readable here.
        const auto end = Clock::now();
        sampler.join();
        seconds = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(seconds);
        if (stub.handled.load() < files) state.SkipWithError("not every file was handled within 10 minutes");
    }
    state.counters["files_per_s"] = static_cast<double>(files) / seconds;
    // The Stub is already destroyed here, but VmHWM is a high-water mark and keeps the peak after
    // memory is released. The value is in kB, hence the division.
    state.counters["peak_rss_MB"] = static_cast<double>(statusValue("VmHWM:")) / 1024.0;
    state.counters["threads"] = static_cast<double>(peakThreads);
    fs::remove_all(root);
}

void Latency(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    const fs::path root = benchRoot();
    std::vector<double> latencies;
    for (auto _ : state) {
        fs::remove_all(root);
        fs::create_directories(root);
        configure(root, 4, "100ms");
        Stub stub("dicom-dir");
        stub.record = true;
        stub.init();
        const int files = rate * 3;
        std::vector<Clock::time_point> closed(static_cast<std::size_t>(files));
        const auto start = Clock::now();
        for (int i = 0; i < files; ++i) {
            // Each due time is counted from the start, so a slow write does not push back the
            // later ones: at 100 files per second, file 250 is due at 2.5 s.
            std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * i / rate));
            writeOne(root / ("f" + std::to_string(i)));
            closed[static_cast<std::size_t>(i)] = Clock::now();
        }
        const auto until = Clock::now() + std::chrono::minutes(1);
        while (stub.handled.load() < static_cast<std::uint64_t>(files) && Clock::now() < until)
            std::this_thread::sleep_for(1ms);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        // Declared after the Stub, so the lock is released before the Stub's destructor runs
        // deinit(); a handler waiting for the mutex can then finish.
        const std::lock_guard g(stub.m);
        // The digits of the name are the index into the close times: "f42" is compared with
        // closed[42].
        for (const auto& [name, at] : stub.done)
            latencies.push_back(std::chrono::duration<double, std::milli>(at - closed[std::stoul(name.substr(1))]).count());
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        // With 300 samples, p50 is the sorted entry 150 and p99 the entry 297; with 30 they are 15
        // and 29.
        state.counters["p50_ms"] = latencies[latencies.size() / 2];
        state.counters["p99_ms"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
    fs::remove_all(root);
}

void FailsafeScan(benchmark::State& state) {
    const auto files = static_cast<std::uint64_t>(state.range(0));
    const fs::path root = benchRoot();
    fs::remove_all(root);
    fs::create_directories(root);
    for (int d = 0; d < 100; ++d) fs::create_directories(root / ("d" + std::to_string(d)));
    for (std::uint64_t i = 0; i < files; ++i) writeOne(root / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i)));
    // With a settle time of 1 h the files stay in flight during the run, so each scan meets the
    // same full set.
    configure(root, 4, "1h");
    Stub stub("dicom-dir");
    const auto first = Clock::now();
    stub.init(); // the first scan makes every context
    const double firstScan = std::chrono::duration<double>(Clock::now() - first).count();
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(stub.scan());
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    // The library multiplies the value by the iterations and divides by the total time: three
    // scans of 100000 files in 1.5 s would show 200000 per second.
    state.counters["entries_per_s"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["first_scan_s"] = firstScan;
    state.counters["contexts"] = static_cast<double>(stub.contextCount());
    // Called here because the Stub outlives the next line: the monitor is shut down before its
    // folder is removed.
    stub.deinit();
    fs::remove_all(root);
}

// Gives 3 x 2 x 3 = 18 runs. The order in Args has to match the range(0), range(1) and range(2)
// that DropAtOnce reads.
void dropArgs(benchmark::internal::Benchmark* b) {
    for (const long files : {1'000L, 10'000L, 100'000L})
        for (const long nested : {0L, 1L})
            for (const long threads : {1L, 4L, 16L}) b->Args({files, nested, threads});
}

BENCHMARK(DropAtOnce)->Apply(dropArgs)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Latency)->Arg(10)->Arg(100)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(FailsafeScan)->Arg(100'000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    ::benchmark::Initialize(&argc, argv);
    // A separate argument list, so the --benchmark flags are not passed on to the application
    // object.
    const char* args[] = {"dirmon_bench"};
    quarn::Quarn::LibApp app("Ferrow", 1, args); // configuration texts expand through it
    if (quarn::init().failed()) return 1;
    quarn::log::setLevel(quarn::log::Level::Error);
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    quarn::deinit();
    return 0;
}
