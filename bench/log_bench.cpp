// Cost of logging: a record that does not pass the filter, and records per second
// written to the file sink by 1, 4 and 16 threads, next to spdlog's synchronous
// file sink writing the same line.
//
// Run from a Release build: build/<folder>/bench/log_bench
#include "quarnLib/log/Options.h"
#include "quarnLib/log/fields.h"
#include "quarnLib/log/sink/File.h"
#include "quarnLib/log/write.h"

#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

// Counts allocations, so that the disabled record can show that it makes none.
namespace {
std::atomic<std::uint64_t> allocations{0};
} // namespace

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Not inlined: g++ 12 takes an inlined free() after the replaced new for a mismatch.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;
using quarn::log::Level;
using quarn::log::Topic;

constexpr const char* message = "Association accepted from peer";
constexpr int fieldId = 42;
constexpr const char* fieldAe = "MODALITY1";

fs::path benchFolder(const char* name) {
    return fs::temp_directory_path() / (std::string("ferrow-log-bench-") + std::to_string(::getpid()) + "-" + name);
}

void BM_disabledRecord(benchmark::State& state) {
    const Level previous = quarn::log::setLevel(Level::Error);
    const auto before = allocations.load();
    for (auto _ : state) {
        if (quarn::log::isEnabled(std::pair(Level::Debug, Topic::Conn)))
            quarn::log::write(std::pair(Level::Debug, Topic::Conn), message,
                              quarn::log::makeFields("id", fieldId, "ae", fieldAe));
    }
    state.counters["allocs_per_record"] =
        benchmark::Counter(static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
    quarn::log::setLevel(previous);
}
BENCHMARK(BM_disabledRecord);

/// The file sink with its default limits (7 files, 10000000 bytes, one day).
void BM_fileSink(benchmark::State& state) {
    static std::shared_ptr<quarn::log::sink::File> sink;
    const fs::path folder = benchFolder("ferrow");
    if (state.thread_index() == 0) {
        fs::remove_all(folder);
        auto made = quarn::log::registerSink<quarn::log::sink::File>(folder / "Ferrow.log", 7u,
                                                                      quarn::util::Size(10'000'000),
                                                                      quarn::time::Duration(std::chrono::hours(24)));
        if (!made.hasValue()) {
            state.SkipWithError("cannot make the file sink");
            return;
        }
        sink = made.value();
    }
    for (auto _ : state) {
        if (quarn::log::isEnabled(std::pair(Level::Info, Topic::Conn)))
            quarn::log::write(std::pair(Level::Info, Topic::Conn), message,
                              quarn::log::makeFields("id", fieldId, "ae", fieldAe));
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        quarn::log::unregisterSink(sink);
        sink.reset();
        fs::remove_all(folder);
    }
}
BENCHMARK(BM_fileSink)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

/// spdlog's synchronous (mutex) file sink writing the same line. `flushEach`
/// makes it hand every line to the system at once, as the file sink does;
/// without it lines wait in a stdio buffer.
void spdlogFile(benchmark::State& state, bool flushEach) {
    static std::shared_ptr<spdlog::logger> logger;
    const fs::path folder = benchFolder(flushEach ? "spdlog-flush" : "spdlog");
    if (state.thread_index() == 0) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        logger = std::make_shared<spdlog::logger>(
            "bench", std::make_shared<spdlog::sinks::basic_file_sink_mt>((folder / "spdlog.log").string(), true));
        logger->set_pattern("%t %Y-%m-%d %H:%M:%S %l [Conn] %v", spdlog::pattern_time_type::utc);
        logger->set_level(spdlog::level::info);
        if (flushEach) logger->flush_on(spdlog::level::info);
    }
    for (auto _ : state) logger->info("{} id={} ae={}", message, fieldId, fieldAe);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        logger->flush();
        logger.reset();
        fs::remove_all(folder);
    }
}

void BM_spdlogFile(benchmark::State& state) { spdlogFile(state, false); }
BENCHMARK(BM_spdlogFile)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_spdlogFileFlushEach(benchmark::State& state) { spdlogFile(state, true); }
BENCHMARK(BM_spdlogFileFlushEach)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

} // namespace
