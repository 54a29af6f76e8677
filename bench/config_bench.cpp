// Configuration field reads per second, by the source that answers them: the
// command line, the environment, the document, the constant initial value, and
// a document text that holds a %CFG: macro. Reads take the global lock, so the
// 8-thread figures show how reads scale under it.
#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/conf/Field.h"
#include "quarnLib/plat/env.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string_view>

namespace {

namespace conf = quarn::conf;
using quarn::string::Str;

struct Root : conf::SectionDef<""> {};
struct Sec : conf::SectionDef<"bench", Root> {};

conf::Field<"cli", std::uint32_t, Sec> fromCommandLine{"Given on the command line", 1u};
conf::Field<"env", std::uint32_t, Sec> fromEnvironment{"Given in the environment", 1u};
conf::Field<"doc", std::uint32_t, Sec> fromDocument{"Held by the document", 1u};
conf::Field<"def", std::uint32_t, Sec> fromInitial{"Only the initial value", 7u};
conf::Field<"host", Str, Sec> host{"Named by the macro", Str("localhost")};
conf::Field<"folder", Str, Sec> withMacro{"Document text with a macro", Str("")};

const char* const arguments[] = {"/opt/ferrow/bin/config_bench", "--bench.cli=7"};

/// The application object and the values of every source, made once for the program.
struct Setup {
    quarn::Quarn::LibApp app{"Ferrow", 2, arguments};
    Setup() {
        quarn::plat::setEnv("FERROW_BENCH_ENV", "7");
        conf::globalDoc().loadJson({{"bench", {{"doc", 7}, {"host", "h1"}, {"folder", "%CFG:BENCH_HOST%/data"}}}});
    }
    /// Whether every field reads the value its source gives.
    static bool sourcesAnswer() {
        return *fromCommandLine == 7u && *fromEnvironment == 7u && *fromDocument == 7u && *fromInitial == 7u &&
               *withMacro == "h1/data";
    }
};
const Setup setup;

template <auto& F>
void BM_read(benchmark::State& state) {
    if (!Setup::sourcesAnswer()) state.SkipWithError("a field does not read its source's value");
    for (auto _ : state) benchmark::DoNotOptimize(*F);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_TEMPLATE(BM_read, fromCommandLine)->Name("read/commandLine")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_read, fromEnvironment)->Name("read/environment")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_read, fromDocument)->Name("read/document")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_read, fromInitial)->Name("read/initial")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_read, withMacro)->Name("read/macroText")->Threads(1)->Threads(8)->UseRealTime();

} // namespace
