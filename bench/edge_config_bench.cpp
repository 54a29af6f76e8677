// Reads of the gateway's configuration fields per second, by the source that
// answers them: the document, the command line, and a default that holds a macro
// (`services.dicom-scp.path`, "%DataDir%/scp", expanded at every read). Every
// read takes the one global configuration lock, so the 8-thread figures show how
// far reads scale under it. Two controls do part of a read's work without
// holding that lock throughout: the override lookup alone, and the macro
// expansion alone (which takes the lock only briefly, to list the fields); where
// they scale and the reads do not, the lock is what limits the reads.
#include "edgeLib/Config.h"
#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/conf/override/get.h"

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

namespace {

namespace config = edge::config;

const char* const arguments[] = {"/opt/ferrow/bin/edge_config_bench", "--services.dicom-scp.processing.threads=8"};

/// The application object and the document, made once for the program.
struct Setup {
    quarn::Quarn::LibApp app{"Ferrow", 2, arguments};
    Setup() {
        quarn::conf::globalDoc().loadJson(nlohmann::json::parse(R"({"services": {"dicom-scp": {"port": 2000}}})"));
    }
    /// Whether every field reads the value its source gives.
    bool sourcesAnswer() const {
        return *config::dicomScp::port == 2000u && *config::dicomScp::processing::threads == 8u &&
               *config::dicomScp::path == quarn::file::Path(app.expandMacros("%DataDir%/scp"));
    }
};
const Setup setup;

template <auto& F>
void BM_read(benchmark::State& state) {
    if (!setup.sourcesAnswer()) state.SkipWithError("a field does not read its source's value");
    for (auto _ : state) benchmark::DoNotOptimize(*F);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_TEMPLATE(BM_read, config::dicomScp::port)->Name("edge/document")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_read, config::dicomScp::processing::threads)
    ->Name("edge/commandLine")
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_read, config::dicomScp::path)
    ->Name("edge/defaultWithMacro")
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

void BM_overrideLookupOnly(benchmark::State& state) {
    if (!setup.sourcesAnswer()) state.SkipWithError("a field does not read its source's value");
    for (auto _ : state)
        benchmark::DoNotOptimize(quarn::conf::override::get<std::uint64_t>(config::dicomScp::processing::threads));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_overrideLookupOnly)->Name("control/commandLineLookupOnly")->Threads(1)->Threads(8)->UseRealTime();

void BM_expandOnly(benchmark::State& state) {
    if (!setup.sourcesAnswer()) state.SkipWithError("a field does not read its source's value");
    for (auto _ : state) benchmark::DoNotOptimize(setup.app.expandMacros("%DataDir%/scp"));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_expandOnly)->Name("control/macroExpansionOnly")->Threads(1)->Threads(8)->UseRealTime();

} // namespace
