// The DICOM listener's C-STORE road under load: 1, 4 and 16 storescu processes
// send at once to a listener whose cloud side takes every upload at once (the
// file is read to its end and dropped). Each iteration sends every process's
// instances (8 CTs, or one 10 MB or 200 MB instance, per process) and waits until
// all are delivered; a process whose C-STOREs are not all answered with Success
// voids the run. The 200 MB case with 16 processes keeps 3.2 GB of inputs.
//
// Counters: instances/s and MB/s over the iteration, and the C-STORE response
// latency (from the handler's start to the response being sent) at p50 and p99,
// taken from the listener's own records. Instances: a 0.5 MB CT, a 10 MB image
// and a 200 MB multi-frame (made once with Debian's pydicom).
//
//   build/bench/bench/scp_bench [--benchmark_filter=...]

#include "quarnLib/test/support/freePort.h"
#include "edgeLib/service/dicom/SCP.h"
#include "libquarncom/dcmtk/init.h"
#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/file/Stream.h"
#include "quarnLib/init.h"
#include "quarnLib/log/Sink.h"
#include "quarnLib/log/write.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

/// Notes when each C-STORE began and when its response had been sent, and
/// calls `delivered` for each "C-STORE successful" record (written once the
/// listener has released the instance, so that it may be sent again).
class LatencySink : public quarn::log::Sink {
public:
    explicit LatencySink(std::function<void()> delivered) : delivered_(std::move(delivered)) {}

    void write(std::optional<quarn::log::Level>, quarn::string::StrView message, std::optional<quarn::log::Topic>,
               const quarn::log::Fields&, const std::source_location&, const quarn::log::TimeStamp&) override {
        const auto now = Clock::now();
        const std::string m(message);
        static const std::string begin = "Handling C-STORE request for SOPInstanceUID ";
        static const std::string end = "C-STORE DIMSE reception succeeded for SOPInstanceUID ";
        if (m == "C-STORE successful") {
            delivered_();
            return;
        }
        const std::lock_guard lock(mutex_);
        if (m.starts_with(begin)) started_[uidAfter(m, begin.size())] = now;
        if (m.starts_with(end)) {
            const auto it = started_.find(uidAfter(m, end.size()));
            if (it != started_.end()) latencies_.push_back(now - it->second);
        }
    }
    std::vector<Clock::duration> take() {
        const std::lock_guard lock(mutex_);
        started_.clear();
        return std::exchange(latencies_, {});
    }

private:
    static std::string uidAfter(const std::string& m, std::size_t at) { return m.substr(at, m.find(' ', at) - at); }
    std::function<void()> delivered_;
    std::mutex mutex_;
    std::map<std::string, Clock::time_point> started_;
    std::vector<Clock::duration> latencies_;
};

int run(const std::string& line) { return std::system((line + " >/dev/null 2>&1").c_str()); }

/// Runs `storescu -v ...` and counts the C-STOREs it saw answered with Success
/// (its exit status does not tell a failed C-STORE).
int successes(const std::string& line) {
    std::FILE* out = ::popen((line + " 2>&1").c_str(), "r");
    if (out == nullptr) return 0;
    static const std::string success = "Received Store Response (Success)";
    int n = 0;
    std::string text;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, got);
    for (auto at = text.find(success); at != std::string::npos; at = text.find(success, at + 1)) ++n;
    ::pclose(out);
    return n;
}

/// The listener with its settings and a cloud side that takes everything at once.
struct Bench {
    Bench() {
        dir = fs::temp_directory_path() / ("scp-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        port = quarn::test::freePort();
        quarn::conf::globalDoc().loadJson(
            {{"dicom", {{"processing_mode", "retain_original"}}},
             {"log", {{"level", "Info"}}},
             {"services",
              {{"dicom-scp",
                {{"path", (dir / "scp").native()}, {"port", port}, {"associations", {{"threads", 32}}}}}}}});
        sink = std::make_shared<LatencySink>([this] {
            {
                const std::lock_guard lock(mutex);
                ++delivered;
            }
            changed.notify_all();
        });
        quarn::log::registerSink(sink);
        edge::service::dcm::CloudLink cloud{
            [](const quarn::conn::AETitles&) { return quarn::Error(); },
            [this](quarn::file::Stream& stream, quarn::string::StrView, const quarn::conn::AETitles&,
                   quarn::string::StrView) {
                std::vector<char> buffer(1 << 20);
                while (std::fread(buffer.data(), 1, buffer.size(), stream.file()) > 0) {
                }
                return quarn::Error();
            },
            {}};
        scp = std::make_unique<edge::service::dcm::SCP>(
            "dicom-scp", edge::service::dcm::SCP::Environment{cloud, quarn::file::Path((dir / "tmp").native()), {}});
        scp->init();
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    ~Bench() {
        scp.reset();
        quarn::log::unregisterSink(sink);
        fs::remove_all(dir);
    }

    /// Instance `index` of `kind` (0: 0.5 MB CT, 1: 10 MB, 2: 200 MB, 100 frames).
    fs::path instance(int kind, int index) {
        const fs::path path = dir / ("in-" + std::to_string(kind) + "-" + std::to_string(index) + ".dcm");
        if (fs::exists(path)) return path;
        static const char* shapes[] = {"512, 512, 1", "2240, 2240, 1", "1024, 1024, 100"};
        const std::string script = std::string("import sys, numpy as np, pydicom\n"
                                               "from pydicom.dataset import Dataset, FileMetaDataset\n"
                                               "rows, cols, frames = ") +
                                   shapes[kind] +
                                   "\n"
                                   "ds = Dataset(); ds.SOPClassUID = '1.2.840.10008.5.1.4.1.1.2'\n"
                                   "ds.SOPInstanceUID = '1.2.826.0.9.' + sys.argv[2]\n"
                                   "ds.Modality = 'CT'; ds.PatientID = 'B'; ds.Rows = rows; ds.Columns = cols\n"
                                   "ds.SamplesPerPixel = 1; ds.PhotometricInterpretation = 'MONOCHROME2'\n"
                                   "ds.BitsAllocated = 16; ds.BitsStored = 12; ds.HighBit = 11; ds.PixelRepresentation = 0\n"
                                   "if frames > 1: ds.NumberOfFrames = frames\n"
                                   "ds.PixelData = (np.arange(rows*cols*frames, dtype=np.uint32) % 4096).astype(np.uint16).tobytes()\n"
                                   "fm = FileMetaDataset(); fm.MediaStorageSOPClassUID = ds.SOPClassUID\n"
                                   "fm.MediaStorageSOPInstanceUID = ds.SOPInstanceUID\n"
                                   "fm.TransferSyntaxUID = pydicom.uid.ExplicitVRLittleEndian\n"
                                   "ds.file_meta = fm; ds.preamble = b'\\0' * 128\n"
                                   "ds.is_little_endian = True; ds.is_implicit_VR = False\n"
                                   "ds.save_as(sys.argv[1])\n";
        const fs::path py = dir / "make.py";
        std::FILE* f = std::fopen(py.c_str(), "w");
        std::fputs(script.c_str(), f);
        std::fclose(f);
        run("/usr/bin/python3 " + py.native() + " " + path.native() + " " + std::to_string(kind * 1000 + index));
        return path;
    }

    /// False when the listener has not delivered `n` instances within 10 minutes.
    bool waitDelivered(long n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::minutes(10), [&] { return delivered >= n; });
    }

    fs::path dir;
    int port = 0;
    std::shared_ptr<LatencySink> sink;
    std::mutex mutex;
    std::condition_variable changed;
    long delivered = 0;
    std::unique_ptr<edge::service::dcm::SCP> scp;
};

Bench* bench = nullptr;

void BM_CStore(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const int parallel = static_cast<int>(state.range(1));
    const int perProcess = kind == 0 ? 8 : 1;
    std::vector<std::string> lines;
    std::uint64_t bytes = 0;
    for (int p = 0; p < parallel; ++p) {
        std::string line = "storescu -v 127.0.0.1 " + std::to_string(bench->port);
        for (int k = 0; k < perProcess; ++k) {
            const fs::path file = bench->instance(kind, p * perProcess + k);
            bytes += fs::file_size(file);
            line += " " + file.native();
        }
        lines.push_back(line);
    }
    bench->sink->take();
    std::vector<Clock::duration> latencies;
    for (auto _ : state) {
        long target = 0;
        {
            const std::lock_guard lock(bench->mutex);
            target = bench->delivered + parallel * perProcess;
        }
        // A sender that fails (a refused association, a C-STORE not answered
        // with Success) would leave its instances undelivered: the run is void.
        std::atomic<int> failed{0};
        std::vector<std::thread> senders;
        for (const auto& line : lines)
            senders.emplace_back([&failed, line, perProcess] {
                if (successes(line) != perProcess) ++failed;
            });
        for (auto& t : senders) t.join();
        if (failed > 0) {
            state.SkipWithError("a storescu failed");
            break;
        }
        if (!bench->waitDelivered(target)) {
            state.SkipWithError("instances were not delivered within 10 minutes");
            break;
        }
        auto l = bench->sink->take();
        latencies.insert(latencies.end(), l.begin(), l.end());
    }
    const auto instances = static_cast<double>(state.iterations() * parallel * perProcess);
    state.counters["instances/s"] = benchmark::Counter(instances, benchmark::Counter::kIsRate);
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes * state.iterations()) / 1e6,
                                                benchmark::Counter::kIsRate);
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) {
        if (latencies.empty()) return 0.0;
        const auto i = std::min(latencies.size() - 1, static_cast<std::size_t>(q * static_cast<double>(latencies.size())));
        return std::chrono::duration<double, std::milli>(latencies[i]).count();
    };
    state.counters["rsp_p50_ms"] = at(0.50);
    state.counters["rsp_p99_ms"] = at(0.99);
}
BENCHMARK(BM_CStore)
    ->ArgsProduct({{0, 1}, {1, 4, 16}})
    ->Args({2, 1})
    ->Args({2, 4})
    ->Args({2, 16})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const char* args[] = {"scp_bench"};
    quarn::Quarn::LibApp app("Ferrow", 1, args);
    if (quarn::init()) return 1;
    quarncom::init();
    int status = 0;
    {
        Bench b;
        bench = &b;
        benchmark::RunSpecifiedBenchmarks();
        bench = nullptr;
    }
    benchmark::Shutdown();
    quarncom::deinit();
    quarn::deinit();
    return status;
}
