// The routing services in real time against the simulated cloud:
//
//   downlink routings per second with routing_threads 4: each iteration hands
//       out 200 routings of a small CT instance and ends when the cloud has every
//       confirmation (download, placement in the folder, confirmation);
//   external routings per second into DCMTK's storescp: each iteration hands
//       out 50 routings, forwarded one at a time, and ends when the cloud has
//       every confirmation. storescp listens on every interface, so this one runs
//       only inside tools/netns/in-netns.sh (it is skipped elsewhere):
//
//   tools/netns/in-netns.sh build/release/bench/routing_bench
//
// Both are whole conversations per routing: the check, the download (TLS, then
// the pre-shared-key session), the delivery and the confirmation.

#include "edgeLib/service/dicom/DownlinkRouting.h"
#include "edgeLib/service/dicom/ExternalRouting.h"
#include "edgeLib/test/routing/Peer.h"
#include "libquarncom/dcmtk/init.h"
#include "libquarncom/test/support/tools.h"
#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/conn/Options.h"
#include "quarnLib/conn/caFile.h"
#include "quarnLib/crypto/legacy/keyFile.h"
#include "quarnLib/init.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/test/support/CloudSim.h"
#include "quarnLib/test/support/simOptions.h"
#include "quarnLib/test/support/TempFolder.h"
#include "quarnLib/test/support/freePort.h"

#include <benchmark/benchmark.h>


#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One simulated cloud with a temporary folder, shared by both benchmarks through cloud(). The
// constructor leaves everything a routing needs in place: connection options that lead to the
// simulator, a "temp" folder for the services, and one CT file registered under the uri "ct". Any
// failure aborts the process, since no figure would mean anything without this setup.
struct Cloud {
    quarn::test::CloudSim sim;
    quarn::test::TempFolder dir;

    Cloud() {
        if (!quarn::test::pointAtSim(quarn::conn::defaultOptions(), sim)) std::abort();
        fs::create_directory(dir.path() / "temp");
        // The script writes a 64x64 CT image to the path passed as its only argument. Every
        // routing in both benchmarks refers to this one file, so the routings differ only in their
        // ids and paths.
        const auto made = quarncom::test::python(quarncom::test::kPrelude +
                                                     "ds = image(16, rows=64, cols=64)\n"
                                                     "ds.SOPClassUID = '1.2.840.10008.5.1.4.1.1.2'\n"
                                                     "ds.Modality = 'CT'\n"
                                                     "ds.SOPInstanceUID = '1.2.3.4.7'\n"
                                                     "save(ds, sys.argv[1])\n",
                                                 {(dir.path() / "ct.dcm").string()});
        if (made.status != 0) std::abort();
        sim.control({{"cmd", "file"}, {"uri", "ct"}, {"path", (dir.path() / "ct.dcm").string()}});
    }

    /// Waits until the cloud has `count` more confirmations than `seen` holds,
    /// and updates it (at most 10 minutes).
    void waitForConfirmations(std::size_t count, std::size_t& seen) {
        // `seen` is a running total, not a count per call: with 200 already seen and 200 more
        // expected, the wait ends at 400.
        const std::size_t wanted = seen + count;
        // 300000 polls with a 2 ms sleep each give 600 s of sleeping; the time the control
        // requests take comes on top.
        for (int i = 0; i < 300000 && seen < wanted; ++i) {
            const nlohmann::json reply = sim.tryControl({{"cmd", "received"}});
            if (!reply.value("ok", false)) std::abort();
            // Each reply is counted from its start, so the count begins at zero on every poll and
            // replaces `seen` instead of being added to it.
            std::size_t confirmed = 0;
            for (const auto& r : reply["received"])
                if (r.value("verb", "") == "confirm_routing") ++confirmed;
            seen = confirmed;
            // No sleep follows the poll that reaches the target, which would otherwise be added to
            // the measured iteration.
            if (seen < wanted) std::this_thread::sleep_for(2ms);
        }
    }
};

Cloud& cloud() {
    // Built on the first call, which comes from a running benchmark and so after main has
    // initialised the libraries. Later calls get the same simulator, with whatever state the
    // previous benchmark left in it.
    static Cloud c;
    return c;
}

// Takes a service's config section and sets short intervals in it, replacing any already there, so
// that waiting between checks takes up less of the measured time.
nlohmann::json quick(nlohmann::json section) {
    section["min_check_interval"] = "10ms";
    section["max_check_interval"] = "20ms";
    section["local_retry_interval"] = "10ms";
    return section;
}

void BM_DownlinkRoutings(benchmark::State& state) {
    Cloud& c = cloud();
    const fs::path downlink = c.dir.path() / "downlink";
    fs::create_directories(downlink);
    quarn::conf::globalDoc().loadJson(
        {{"services",
          {{"downlink", quick({{"path", downlink.string()}, {"mode", "DICOM"}, {"routing_threads", state.range(0)}})}}}});
    // Counting restarts with `seen` at 0 below, which relies on the reset emptying the list of
    // received messages. The file is registered again afterwards because the routings need "ct".
    c.sim.control({{"cmd", "reset"}});
    c.sim.control({{"cmd", "file"}, {"uri", "ct"}, {"path", (c.dir.path() / "ct.dcm").string()}});
    edge::service::dcm::DownlinkRouting service(quarn::file::Path(c.dir.path() / "temp"));
    service.init();
    constexpr int kRoutings = 200;
    // Runs on across iterations, so ids and target paths never repeat within a run: 0 to 199, then
    // 200 to 399, then 400 to 599.
    int next = 0;
    std::size_t seen = 0;
    for (auto _ : state) {
        for (int i = 0; i < kRoutings; ++i, ++next)
            c.sim.control({{"cmd", "push"},
                           {"queue", "downlink"},
                           {"item", {{"id", std::to_string(next)}, {"path", "s/" + std::to_string(next)}, {"uri", "ct"}}}});
        c.waitForConfirmations(kRoutings, seen);
    }
    // The service stops before its target folder is removed. The error_code overload keeps a
    // failed removal from throwing.
    service.deinit();
    state.SetItemsProcessed(state.iterations() * kRoutings);
    std::error_code ec;
    fs::remove_all(downlink, ec);
}
// Real time is needed because the service's threads do the work while this thread mostly sleeps.
// Three iterations make 600 routings.
BENCHMARK(BM_DownlinkRoutings)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExternalRoutings(benchmark::State& state) {
    const char* inNetns = std::getenv("FERROW_IN_NETNS");
    if (inNetns == nullptr || std::string(inNetns) != "1") {
        state.SkipWithError("needs storescp: run under tools/netns/in-netns.sh");
        // After SkipWithError this loop runs no iterations.
        for (auto _ : state) {
        }
        return;
    }
    Cloud& c = cloud();
    const fs::path received = c.dir.path() / "received";
    fs::create_directories(received);
    const std::uint16_t port = quarn::test::freePort();
    // Declared before the service and therefore destroyed after it, so the receiver outlives the
    // service that forwards to it. The port is picked beforehand because both this command line
    // and the service's config need it.
    edge::test::Peer peer({"storescp", "-aet", "DEST", "-od", received.string(), std::to_string(port)},
                          c.dir.path() / "storescp.log");
    if (!edge::test::listening(port)) {
        state.SkipWithError("storescp did not start");
        for (auto _ : state) {
        }
        return;
    }
    quarn::conf::globalDoc().loadJson(
        {{"services", {{"dicom-extrouting", quick({{"ae_address", "127.0.0.1"}, {"ae_port", port}})}}}});
    c.sim.control({{"cmd", "reset"}});
    c.sim.control({{"cmd", "file"}, {"uri", "ct"}, {"path", (c.dir.path() / "ct.dcm").string()}});
    edge::service::dcm::ExternalRouting service(quarn::file::Path(c.dir.path() / "temp"));
    service.init();
    constexpr int kRoutings = 50;
    int next = 0;
    std::size_t seen = 0;
    for (auto _ : state) {
        for (int i = 0; i < kRoutings; ++i, ++next)
            c.sim.control({{"cmd", "push"}, {"queue", "external"}, {"item", std::to_string(next) + "|DEST|ct"}});
        c.waitForConfirmations(kRoutings, seen);
    }
    service.deinit();
    state.SetItemsProcessed(state.iterations() * kRoutings);
}
BENCHMARK(BM_ExternalRoutings)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // The library gets its own one-element argument list, so benchmark flags in argv go only to
    // benchmark::Initialize.
    const char* args[1] = {"routing_bench"};
    quarn::Quarn::LibApp app("Ferrow", 1, args);
    if (quarn::init()) return 1;
    quarncom::init();
    // Set before any benchmark runs, so that messages below warning level don't add to the
    // timings.
    quarn::log::options().level = quarn::log::Level::Warn;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    quarncom::deinit();
    quarn::deinit();
    return 0;
}
