// The processing of DICOM instances, per image: the rewrites of the new
// handling, the consumer JPEG, the MP4 video through ffmpeg, the decision
// on an instance that is kept, and data sets whose sequences nest deep.
//
// The inputs are made by bench/dicom-bench.sh, which runs this program beside
// the reference tools (dcmcjpeg, dcmcjpls, dcmj2pnm) on the same files and
// prints one table; the folder comes from DICOM_BENCH_DIR. Without it those
// benchmarks are skipped. The nested data sets are made here, in a temporary
// folder; depth 1, the same items in one sequence, is their reference. The
// time should follow the data set's size, not its depth. So are deflated data
// sets of 16 to 255 MiB inflated: the nesting check walks them at flat memory
// (it refuses those past 256 MiB), beside the toolkit's own load, which holds
// them whole.

#include "libquarncom/dcmtk/init.h"
#include "libquarncom/dcmtk/load.h"
#include "libquarncom/dcmtk/nesting.h"
#include "libquarncom/dicom/Request.h"
#include "libquarncom/dicom/consumerFormat.h"
#include "libquarncom/dicom/mp4.h"
#include "libquarncom/dicom/process.h"

#include <benchmark/benchmark.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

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

/// One process call per iteration on `input`, in `mode`, in a fresh working folder
/// `work`; the counter "rewritten" is 1 when every call wrote a processed copy.
void processPath(benchmark::State& state, const fs::path& input, const fs::path& work, quarncom::ProcessingMode mode) {
    const long rssBefore = peakRssKiB();
    bool rewritten = true;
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
        const bool processed = quarncom::process(request);
        benchmark::DoNotOptimize(processed);
        rewritten = rewritten && processed;
    }
    state.counters["rewritten"] = rewritten ? 1 : 0;
    state.counters["peakRssGrowthKiB"] = static_cast<double>(peakRssKiB() - rssBefore);
    state.counters["inputBytes"] = static_cast<double>(fs::file_size(input));
}

/// One process call per iteration on `name` of the inputs, in `mode`.
void processFile(benchmark::State& state, const char* name, quarncom::ProcessingMode mode) {
    const fs::path input = inputs() / name;
    if (inputs().empty() || !fs::exists(input)) return state.SkipWithError("no input (run bench/dicom-bench.sh)");
    processPath(state, input, inputs() / "work", mode);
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
        benchmark::DoNotOptimize(quarncom::internal::addJpegConsumerFormat(*(*file)->getDataset(), true));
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
        benchmark::DoNotOptimize(quarncom::createMp4FromPixelData(*(*file)->getDataset(), Path(work)));
    }
}
void BM_Mp4Direct100(benchmark::State& state) { mp4(state, "cine100_jpeg.dcm"); }
void BM_Mp4Direct500(benchmark::State& state) { mp4(state, "cine500_jpeg.dcm"); }
void BM_Mp4Transcode100(benchmark::State& state) { mp4(state, "cine100_raw.dcm"); }
void BM_Mp4Transcode500(benchmark::State& state) { mp4(state, "cine500_raw.dcm"); }

/// The folder of the inputs made here, removed when the program ends.
const fs::path& madeInputs() {
    static const struct Folder {
        fs::path path = fs::temp_directory_path() / ("ferrow-dicom-bench-" + std::to_string(::getpid()));
        Folder() { fs::create_directories(path); }
        ~Folder() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } folder;
    return folder.path;
}

/// A 16x16 8-bit secondary capture whose data set nests `depth` (at least 1)
/// sequences: `depth` - 1 of one item each, every item with a Study Description
/// before the next sequence, and innermost a Referenced Image Sequence of
/// `leaves` items. Written with undefined or defined lengths; the path is
/// returned.
fs::path nestedImage(std::size_t depth, std::size_t leaves, bool undefinedLengths) {
    const fs::path path = madeInputs() / ("nested-" + std::to_string(depth) + "-" + std::to_string(leaves) + "-" +
                                          (undefinedLengths ? "u" : "d") + ".dcm");
    if (fs::exists(path)) return path;
    DcmFileFormat file;
    DcmDataset& image = *file.getDataset();
    image.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
    image.putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.9.7433.99.77");
    image.putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.9.7433.99.78");
    image.putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.9.7433.99.79");
    image.putAndInsertString(DCM_PatientName, "BENCH^NESTED");
    image.putAndInsertString(DCM_PatientID, "NESTED1");
    image.putAndInsertString(DCM_Modality, "OT");
    image.putAndInsertUint16(DCM_Rows, 16);
    image.putAndInsertUint16(DCM_Columns, 16);
    image.putAndInsertUint16(DCM_SamplesPerPixel, 1);
    image.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    image.putAndInsertUint16(DCM_BitsAllocated, 8);
    image.putAndInsertUint16(DCM_BitsStored, 8);
    image.putAndInsertUint16(DCM_HighBit, 7);
    image.putAndInsertUint16(DCM_PixelRepresentation, 0);
    std::vector<Uint8> pixels(16 * 16);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<Uint8>(i * 7919 % 256);
    image.putAndInsertUint8Array(DCM_PixelData, pixels.data(), pixels.size());
    image.putAndInsertString(DCM_StudyDescription, "level");
    DcmItem* level = &image;
    for (std::size_t d = 1; d < depth; ++d) {
        DcmItem* next = nullptr;
        level->findOrCreateSequenceItem(DCM_ReferencedSeriesSequence, next, -2);
        next->putAndInsertString(DCM_StudyDescription, "level");
        level = next;
    }
    for (std::size_t i = 0; i < leaves; ++i) {
        DcmItem* leaf = nullptr;
        level->findOrCreateSequenceItem(DCM_ReferencedImageSequence, leaf, -2);
        leaf->putAndInsertString(DCM_ReferencedSOPInstanceUID, "1.2.826.0.1.3680043.9.7433.99.80");
    }
    const OFCondition saved = file.saveFile(path.c_str(), EXS_LittleEndianExplicit,
                                            undefinedLengths ? EET_UndefinedLength : EET_ExplicitLength, EGL_recalcGL);
    if (saved.bad()) throw std::runtime_error(saved.text());
    return path;
}

/// A secondary capture in Deflated Explicit VR Little Endian whose pixel data
/// (OB) holds `mib` MiB of a repeating ramp, written by the toolkit; the path.
fs::path deflatedImage(std::size_t mib) {
    const fs::path path = madeInputs() / ("deflated-" + std::to_string(mib) + ".dcm");
    if (fs::exists(path)) return path;
    DcmFileFormat file;
    DcmDataset& image = *file.getDataset();
    image.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
    image.putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.9.7433.99.81");
    std::vector<Uint8> pixels(mib << 20);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<Uint8>(i % 251);
    image.putAndInsertUint8Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
    const OFCondition saved = file.saveFile(path.c_str(), EXS_DeflatedLittleEndianExplicit);
    if (saved.bad()) throw std::runtime_error(saved.text());
    return path;
}

void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

/// The nesting check of a deflated image per iteration: it inflates the data set
/// on the way and holds none of it.
void BM_CheckDeflated(benchmark::State& state) {
    const fs::path input = deflatedImage(static_cast<std::size_t>(state.range(0)));
    resetPeakRss();
    const long rssBefore = peakRssKiB();
    for (auto _ : state) {
        const quarn::Error e = quarncom::checkNesting(Path(input));
        if (e) return state.SkipWithError(e.what());
    }
    state.counters["peakRssGrowthKiB"] = static_cast<double>(peakRssKiB() - rssBefore);
    state.counters["inputBytes"] = static_cast<double>(fs::file_size(input));
}

/// The reference: the toolkit's own load of the same image, which keeps every
/// value of a deflated data set in memory.
void BM_LoadDeflatedToolkit(benchmark::State& state) {
    const fs::path input = deflatedImage(static_cast<std::size_t>(state.range(0)));
    resetPeakRss();
    const long rssBefore = peakRssKiB();
    for (auto _ : state) {
        DcmFileFormat file;
        if (file.loadFile(input.c_str()).bad()) return state.SkipWithError("the toolkit could not load it");
    }
    state.counters["peakRssGrowthKiB"] = static_cast<double>(peakRssKiB() - rssBefore);
    state.counters["inputBytes"] = static_cast<double>(fs::file_size(input));
}

/// One process call (optimize) per iteration on a nested image.
void processNested(benchmark::State& state, std::size_t depth, std::size_t leaves, bool undefinedLengths) {
    const fs::path input = nestedImage(depth, leaves, undefinedLengths);
    processPath(state, input, madeInputs() / "work", quarncom::ProcessingMode::optimize);
}

/// Depth 1 (the reference: the same items in a sequence at the top level), 16,
/// 32, 64 and 128, with 10000 items innermost, in both length forms.
void BM_ProcessNestedDepth(benchmark::State& state) {
    processNested(state, static_cast<std::size_t>(state.range(0)), 10000, state.range(1) != 0);
}
/// Depth 64 with 0 to 100000 items innermost.
void BM_ProcessNestedSize(benchmark::State& state) {
    processNested(state, 64, static_cast<std::size_t>(state.range(0)), true);
}

BENCHMARK(BM_ProcessBaseline8Bit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessJpegLs16Bit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConsumerJpeg16Bit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mp4Direct100)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Mp4Direct500)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Mp4Transcode100)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Mp4Transcode500)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_DecisionKeptSmall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecisionKept500MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessNestedDepth)
    ->ArgsProduct({{1, 16, 32, 64, 128}, {1, 0}})
    ->ArgNames({"depth", "undefinedLengths"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessNestedSize)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->ArgName("leaves")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckDeflated)->Arg(16)->Arg(64)->Arg(255)->ArgName("inflatedMiB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadDeflatedToolkit)->Arg(16)->Arg(64)->Arg(255)->ArgName("inflatedMiB")->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    const Toolkit toolkit;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
