// The cloud link against the simulated cloud, beside OpenSSL's own PSK peers:
//
//   sendDICOM of 1 MiB, 100 MiB and 1 GiB, by 1 and by 3 threads at once (each
//       its own connection), in bytes per second; beside the same bytes sent
//       by `openssl s_client -psk` into `openssl s_server -psk -nocert`, one
//       pair per thread (timed from the client's start until the server has
//       written every byte it received);
//   confirmRouting, fetchDICOM of 1 KiB and checkNetwork at 1 to 8 threads, in
//       operations per second (items per second).
//
// Every operation is a whole conversation: TCP, prelude, certificate TLS, and
// for uploads and downloads the pre-shared-key session. The simulator also
// hashes every upload (SHA-256), as a real peer would at least checksum it.

#include "quarnLib/conn/Connection.h"
#include "quarnLib/conn/Options.h"
#include "quarnLib/conn/caFile.h"
#include "quarnLib/conn/derivePSK.h"
#include "quarnLib/crypto/legacy/keyFile.h"
#include "quarnLib/file/Stream.h"

#include "quarnLib/test/support/CloudSim.h"
#include "quarnLib/test/support/simOptions.h"

#include <benchmark/benchmark.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace {

using namespace std::chrono_literals;

struct Cloud {
    quarn::test::CloudSim sim;
    quarn::conn::DefaultOptions options;
    quarn::test::TempFolder files;
    std::string pskHex;
    std::mutex m;
    std::map<std::int64_t, std::string> made;

    Cloud() {
        ::signal(SIGPIPE, SIG_IGN);
        if (!quarn::test::pointAtSim(options, sim, {.token = "T"})) std::abort();
        pskHex = sim.control({{"cmd", "psk"}, {"token", "T"}})["psk_hex"];
        const std::string kib(1024, 'k');
        std::ofstream(files.path() / "kib") << kib;
        sim.control({{"cmd", "file"}, {"uri", "kib"}, {"path", (files.path() / "kib").string()}});
    }

    /// A file of `size` bytes, made once.
    std::string file(std::int64_t size) {
        std::lock_guard g(m);
        auto& path = made[size];
        if (path.empty()) {
            path = (files.path() / std::to_string(size)).string();
            std::ofstream out(path, std::ios::binary);
            const std::string chunk(1 << 20, '\x5a');
            for (std::int64_t left = size; left > 0; left -= static_cast<std::int64_t>(chunk.size()))
                out.write(chunk.data(), std::min<std::int64_t>(left, static_cast<std::int64_t>(chunk.size())));
        }
        return path;
    }

    quarn::conn::Connection connection() { return quarn::conn::Connection(options, {10s, 120s, 120s}); }
};

Cloud& cloud() {
    static Cloud c;
    return c;
}

void BM_SendDICOM(benchmark::State& state) {
    const std::string path = cloud().file(state.range(0));
    for (auto _ : state) {
        quarn::file::Stream file(path, quarn::file::Mode::fromBits(8));
        auto connection = cloud().connection();
        try {
            connection.sendDICOM(file, "bench", quarn::conn::AETitles("Export", "Export"), "127.0.0.1");
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

/// The same bytes from `openssl s_client -psk` into `openssl s_server -psk`, one
/// fresh pair per iteration (its start-up is part of the time, as the link's
/// connection set-up is part of its).
void BM_OpenSSLPSK(benchmark::State& state) {
    const std::string path = cloud().file(state.range(0));
    const int port = 23000 + state.thread_index() * 7 + static_cast<int>(state.range(0) % 5);
    const std::string hex = cloud().pskHex;
    const std::string pidFile = (cloud().files.path() / ("s_server-" + std::to_string(port))).string();
    const std::string received = (cloud().files.path() / ("received-" + std::to_string(port))).string();
    const std::string portText = std::to_string(port);
    const std::string size = std::to_string(state.range(0));
    for (auto _ : state) {
        // The server (after the previous one has ended) starts and listens outside
        // the timing. Its standard input stays open (s_server ends its session when
        // that ends) and what it receives goes to a file. The time runs from the
        // client's start until the server has written every byte.
        state.PauseTiming();
        const std::string start =
            "if [ -f '" + pidFile + "' ]; then kill $(cat '" + pidFile + "') 2>/dev/null; while kill -0 $(cat '" +
            pidFile + "') 2>/dev/null; do sleep 0.01; done; fi; rm -f '" + received + "'; "
            "sleep 120 | openssl s_server -quiet -nocert -naccept 1 -psk " + hex + " -accept 127.0.0.1:" + portText +
            " >'" + received + "' 2>/dev/null & echo $! >'" + pidFile + "'; for i in $(seq 500); do ss -ltnH | grep -q '127.0.0.1:" +
            portText + " ' && exit 0; sleep 0.01; done; exit 1";
        if (std::system(start.c_str()) != 0) {
            state.SkipWithError("s_server did not start");
            break;
        }
        state.ResumeTiming();
        const std::string run = "openssl s_client -quiet -connect 127.0.0.1:" + portText + " -psk " + hex + " <'" +
                                path + "' >/dev/null 2>&1 & c=$!; while [ $(stat -c %s '" + received + "') -lt " +
                                size + " ]; do kill -0 $c 2>/dev/null || exit 1; sleep 0.001; done; kill $c";
        if (std::system(run.c_str()) != 0) state.SkipWithError("s_client ended before the server had every byte");
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

template <class Operation>
void operations(benchmark::State& state, Operation&& operation) {
    for (auto _ : state) {
        auto connection = cloud().connection();
        try {
            operation(connection);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ConfirmRouting(benchmark::State& state) {
    quarn::conn::rpc::RoutedInstance instance;
    instance.id = "42";
    operations(state, [&](quarn::conn::Connection& c) { c.confirmRouting(instance); });
}

void BM_FetchDICOM1KiB(benchmark::State& state) {
    quarn::conn::rpc::RoutedInstance instance;
    instance.id = "1";
    instance.uri = "kib";
    const std::string target =
        (cloud().files.path() / ("fetched-" + std::to_string(state.thread_index()))).string();
    operations(state, [&](quarn::conn::Connection& c) {
        quarn::file::Stream file(target, quarn::file::Mode::fromBits(19));
        if (c.fetchDICOM(instance, file).count() != 1024) throw std::runtime_error("short download");
    });
}

void BM_CheckNetwork(benchmark::State& state) {
    operations(state, [](quarn::conn::Connection& c) {
        auto took = c.checkNetwork();
        if (!took.hasValue()) throw took.error();
    });
}

constexpr std::int64_t MiB = 1 << 20;

BENCHMARK(BM_SendDICOM)->Arg(MiB)->Arg(100 * MiB)->Arg(1024 * MiB)->Threads(1)->Threads(3)->UseRealTime()
    ->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_OpenSSLPSK)->Arg(MiB)->Arg(100 * MiB)->Arg(1024 * MiB)->Threads(1)->Threads(3)->UseRealTime()
    ->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ConfirmRouting)->ThreadRange(1, 8)->UseRealTime()->MinTime(2);
BENCHMARK(BM_FetchDICOM1KiB)->ThreadRange(1, 8)->UseRealTime()->MinTime(2);
BENCHMARK(BM_CheckNetwork)->ThreadRange(1, 8)->UseRealTime()->MinTime(2);

} // namespace
