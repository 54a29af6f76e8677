// The processing of DICOM instances, per image: the rewrites of the new
// handling, the consumer JPEG, the MP4 video through ffmpeg, and the decision
// on an instance that is kept.
//
// The inputs are made by bench/dicom-bench.sh, which runs this program beside
// the reference tools (dcmcjpeg, dcmcjpls, dcmj2pnm) on the same files and
// prints one table; the folder comes from DICOM_BENCH_DIR. Without it the
// benchmarks are skipped.

#include "libquarncom/dcmtk/init.h"
#include "libquarncom/dcmtk/load.h"
#include "libquarncom/dicom/Request.h"
#include "libquarncom/dicom/consumerFormat.h"
#include "libquarncom/dicom/mp4.h"
#include "libquarncom/dicom/process.h"

#include <benchmark/benchmark.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using quarn::file::Path;

fs::path inputs() {
    const char* dir = std::getenv("DICOM_BENCH_DIR");
    return dir != nullptr ? fs::path(dir) : fs::path();
}

/// The peak resident set of this process in kiB (VmHWM).
long peakRssKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

struct Toolkit {
    Toolkit() { quarncom::init(); }
    ~Toolkit() { quarncom::deinit(); }
};

/// One process call per iteration on `name`, in `mode`, into a fresh working folder.
void processFile(benchmark::State& state, const char* name, quarncom::ProcessingMode mode) {
    const fs::path input = inputs() / name;
    if (inputs().empty() || !fs::exists(input)) return state.SkipWithError("no input (run bench/dicom-bench.sh)");
    const fs::path work = inputs() / "work";
    const long rssBefore = peakRssKiB();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(work);
        fs::create_directories(work / "tmp");
        quarncom::processing::Request request;
        request.inputPath = Path(input);
        request.mode = mode;
        request.outputPath = Path(work / "out.dcm");
        request.tempDir = Path(work / "tmp");
        state.ResumeTiming();
        benchmark::DoNotOptimize(quarncom::process(request));
    }
    state.counters["peakRssGrowthKiB"] = static_cast<double>(peakRssKiB() - rssBefore);
    state.counters["inputBytes"] = static_cast<double>(fs::file_size(input));
}

void BM_ProcessBaseline8Bit(benchmark::State& state) {
    processFile(state, "dx8.dcm", quarncom::ProcessingMode::optimize);
}
void BM_ProcessJpegLs16Bit(benchmark::State& state) {
    processFile(state, "cr16.dcm", quarncom::ProcessingMode::optimize);
}
void BM_DecisionKeptSmall(benchmark::State& state) {
    processFile(state, "kept_small.dcm", quarncom::ProcessingMode::optimize);
}
void BM_DecisionKept500MB(benchmark::State& state) {
    processFile(state, "kept_500mb.dcm", quarncom::ProcessingMode::optimize);
}

/// The consumer JPEG alone: the render and the export of one 16-bit image.
void BM_ConsumerJpeg16Bit(benchmark::State& state) {
    const fs::path input = inputs() / "cr16.dcm";
    if (inputs().empty() || !fs::exists(input)) return state.SkipWithError("no input (run bench/dicom-bench.sh)");
    for (auto _ : state) {
        state.PauseTiming();
        auto file = quarncom::loadFile(Path(input));
        state.ResumeTiming();
        benchmark::DoNotOptimize(quarncom::internal::addJpegConsumerFormat(*file->getDataset(), true));
    }
}

/// The MP4 of `name`'s frames through ffmpeg.
void mp4(benchmark::State& state, const char* name) {
    const fs::path input = inputs() / name;
    if (inputs().empty() || !fs::exists(input)) return state.SkipWithError("no input (run bench/dicom-bench.sh)");
    const fs::path work = inputs() / "mp4work";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(work);
        fs::create_directories(work);
        auto file = quarncom::loadFile(Path(input));
        state.ResumeTiming();
        benchmark::DoNotOptimize(quarncom::createMp4FromPixelData(*file->getDataset(), Path(work)));
    }
}
void BM_Mp4Direct100(benchmark::State& state) { mp4(state, "cine100_jpeg.dcm"); }
void BM_Mp4Direct500(benchmark::State& state) { mp4(state, "cine500_jpeg.dcm"); }
void BM_Mp4Transcode100(benchmark::State& state) { mp4(state, "cine100_raw.dcm"); }
void BM_Mp4Transcode500(benchmark::State& state) { mp4(state, "cine500_raw.dcm"); }

BENCHMARK(BM_ProcessBaseline8Bit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessJpegLs16Bit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConsumerJpeg16Bit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mp4Direct100)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Mp4Direct500)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Mp4Transcode100)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Mp4Transcode500)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_DecisionKeptSmall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecisionKept500MB)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    const Toolkit toolkit;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
