// The HL7 MLLP listener under load, beside python3-hl7's asyncio MLLP server:
//
//   1 and 6 connections at once, each sending 200 messages one after the other
//   over one kept connection and waiting for each ACK before the next message
//   (as an HL7 sender does). The gateway's listener forwards every message to
//   the simulated cloud service (which answers at once) before its AA; the
//   asyncio server (bench/hl7-asyncio-server.py, on 127.0.0.1) answers each
//   message with its ACK straight away.
//
// Counters: messages/s over the iteration, and the ACK latency (from the first
// byte of a message sent to the whole ACK frame received) at p50 and p99. The
// same client code drives both servers in the same run.
//
//   build/bench/bench/hl7_bench [--benchmark_filter=...]

#include "edgeLib/service/hl7/InboundTCP.h"

#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/conn/Options.h"
#include "quarnLib/conn/caFile.h"
#include "quarnLib/crypto/legacy/keyFile.h"
#include "quarnLib/init.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/test/support/CloudSim.h"
#include "quarnLib/test/support/simOptions.h"
#include "quarnLib/test/support/freePort.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int messagesPerConnection = 200;

/// The gateway's listener, forwarding to the simulated cloud.
struct Gateway {
    quarn::test::CloudSim sim;
    std::unique_ptr<edge::service::hl7::InboundTCP> listener;
    std::uint16_t port = quarn::test::freePort();

    Gateway() {
        if (!quarn::test::pointAtSim(quarn::conn::defaultOptions(), sim)) std::abort();
        quarn::conf::globalDoc().loadJson(
            {{"services", {{"hl7-inbound-tcp", {{"port", port}, {"server_threads", 6}}}}}});
        listener = std::make_unique<edge::service::hl7::InboundTCP>();
        listener->init();
    }
    ~Gateway() {
        listener->deinit();
        quarn::conf::globalDoc().loadJson(nullptr);
    }
};

/// python3-hl7's asyncio MLLP server, as a child process.
struct AsyncioServer {
    pid_t pid = -1;
    std::uint16_t port = 0;

    AsyncioServer() {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        // The library blocks the signals of its threads; the server must see SIGTERM.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &term);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        std::string python = "/usr/bin/python3";
        std::string script = FERROW_HL7_ASYNCIO_SERVER;
        char* argv[] = {python.data(), script.data(), nullptr};
        const int spawned = ::posix_spawn(&pid, python.c_str(), &actions, &attributes, argv, environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            pid = -1;
            ::close(out[0]);
            return;
        }
        FILE* in = ::fdopen(out[0], "r");
        char line[128] = {};
        if (in != nullptr && std::fgets(line, sizeof line, in) != nullptr)
            port = nlohmann::json::parse(line, nullptr, false).value("port", std::uint16_t{0});
        if (in != nullptr) std::fclose(in);
    }
    ~AsyncioServer() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
};

std::string hl7Message(int connection, int n) {
    return "\x0bMSH|^~\\&|LAB|HOSP|RIS|SITE|20240102101500||ORU^R01|C" + std::to_string(connection) + "-" +
           std::to_string(n) + "|P|2.3\rPID|1||PAT" + std::to_string(n) +
           "\rOBX|1|TX|IMP||No acute cardiopulmonary abnormality.||||||F\r\x1c\r";
}

/// One sender: `count` messages over one connection, each after the last ACK.
/// The latencies of the ACKs, or nothing when the exchange broke.
std::vector<Clock::duration> sendAll(std::uint16_t port, int connection, int count) {
    std::vector<Clock::duration> latencies;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    timeval wait{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return {};
    }
    std::string pending;
    char buffer[4096];
    for (int i = 0; i < count; ++i) {
        const std::string message = hl7Message(connection, i);
        const auto start = Clock::now();
        if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) break;
        std::size_t end;
        while ((end = pending.find("\x1c\r")) == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
        }
        if (end == std::string::npos || pending.find("MSA|AA|") == std::string::npos) break;
        latencies.push_back(Clock::now() - start);
        pending.erase(0, end + 2);
    }
    ::close(fd);
    if (latencies.size() != static_cast<std::size_t>(count)) return {};
    return latencies;
}

void runSenders(benchmark::State& state, std::uint16_t port) {
    const int connections = static_cast<int>(state.range(0));
    std::vector<Clock::duration> all;
    std::int64_t messages = 0;
    for (auto _ : state) {
        std::vector<std::vector<Clock::duration>> results(connections);
        std::vector<std::thread> senders;
        for (int c = 0; c < connections; ++c)
            senders.emplace_back([&, c] { results[c] = sendAll(port, c, messagesPerConnection); });
        for (auto& t : senders) t.join();
        for (const auto& r : results) {
            if (r.empty()) {
                state.SkipWithError("a sender did not get an AA for every message");
                return;
            }
            all.insert(all.end(), r.begin(), r.end());
            messages += static_cast<std::int64_t>(r.size());
        }
    }
    std::sort(all.begin(), all.end());
    const auto at = [&](double q) {
        return std::chrono::duration<double, std::milli>(all[static_cast<std::size_t>(q * (all.size() - 1))]).count();
    };
    state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
    state.counters["ack_p50_ms"] = at(0.5);
    state.counters["ack_p99_ms"] = at(0.99);
}

Gateway* gateway = nullptr;
AsyncioServer* asyncio = nullptr;

void BM_GatewayListener(benchmark::State& state) { runSenders(state, gateway->port); }
void BM_Hl7AsyncioServer(benchmark::State& state) {
    if (asyncio->port == 0) {
        state.SkipWithError("python3-hl7's asyncio server did not start");
        return;
    }
    runSenders(state, asyncio->port);
}

BENCHMARK(BM_GatewayListener)->ArgName("connections")->Arg(1)->Arg(6)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hl7AsyncioServer)->ArgName("connections")->Arg(1)->Arg(6)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    const char* args[] = {"hl7_bench"};
    quarn::Quarn::LibApp app("Ferrow", 1, args);
    if (quarn::init()) return 1;
    quarn::log::setLevel(quarn::log::Level::Warn);
    {
        Gateway g;
        AsyncioServer a;
        gateway = &g;
        asyncio = &a;
        benchmark::RunSpecifiedBenchmarks();
        gateway = nullptr;
        asyncio = nullptr;
    }
    benchmark::Shutdown();
    quarn::deinit();
    return 0;
}
