// Cost of building texts: the message builder, checked concatenation and error creation.
#include "quarnLib/error/Error.h"
#include "quarnLib/string/toMessage.h"

#include <benchmark/benchmark.h>

namespace {

// Times three ways of building text, each result built anew in a pass and handed to DoNotOptimize
// so that the compiler cannot drop the unused work.
void BM_toMessage(benchmark::State& state) {
    // Built before the loop, so that only the message's own cost is timed.
    const quarn::string::Str path = "/data/scp/incoming/1.2.3.dcm";
    for (auto _ : state) benchmark::DoNotOptimize(quarn::toMessage("Failed to open", path, "size", 12345, 1.5));
}
BENCHMARK(BM_toMessage);

void BM_toStringChecked(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(quarn::toStringChecked("pool_", 3, "/", 1234567890ULL));
}
BENCHMARK(BM_toStringChecked);

void BM_makeError(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(quarn::makeError(quarn::error::Code::NotFound, "missing"));
}
BENCHMARK(BM_makeError);

} // namespace
