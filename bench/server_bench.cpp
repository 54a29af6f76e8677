// The accept-loop server: how soon a client is served after the server sat idle,
// and how long a stop (Server::deinit) takes.
//
// Accept latency: the server idles 300 ms and a bit (a different bit each time,
// so that the client meets a sleeping loop at every point of its pause), then a
// client connects and waits for the one byte the handler
// writes; the figure is connect to byte. Side by side:
//   Server          net::Server (accept waits in poll beside the stop wake);
//   BlockingAccept  a thread blocked in accept(2), the floor;
//   Sleep100ms      a non-blocking accept that sleeps 100 ms when nobody waits,
//                   the plain polling loop.
// Deinit: an idle server, or one that has just served a client, is stopped; the
// figure is the time deinit takes. Side by side, a thread blocked in accept(2)
// that is ended by shutting its listening socket down and joined.

#include "quarnLib/io/Fd.h"
#include "quarnLib/net/Server.h"
#include "quarnLib/net/Socket.h"
#include "quarnLib/net/Stream.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quarn::io::Fd;
using quarn::net::Server;
using quarn::net::Socket;
using quarn::net::Stream;

const quarn::net::Timeouts timeouts{5s, 5s, 5s};
constexpr auto idle = 300ms;
constexpr auto jitter = 37ms; // added per iteration, modulo 100 ms

void answer(Stream&& client) {
    const unsigned char reply = '!';
    (void)client.write(quarn::memory::View<const unsigned char>(&reply, 1));
}

/// Connect to byte, in seconds; negative on failure.
double serveOnce(std::uint16_t port) {
    const auto start = Clock::now();
    auto socket = Socket::connect("127.0.0.1", port, timeouts);
    if (!socket.hasValue()) return -1;
    unsigned char in = 0;
    const auto n = socket->read(quarn::memory::View<unsigned char>(&in, 1));
    if (!n.hasValue() || in != '!') return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void measureAfterIdle(benchmark::State& state, std::uint16_t port) {
    std::int64_t round = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(idle + (jitter * ++round) % 100ms); // manual time: not counted
        const double took = serveOnce(port);
        if (took < 0) {
            state.SkipWithError("client not served");
            break;
        }
        state.SetIterationTime(took);
    }
}

void BM_AcceptAfterIdle_Server(benchmark::State& state) {
    Server server("bench-srv", {"127.0.0.1", 0, timeouts});
    if (server.init(answer, 16).failed()) {
        state.SkipWithError("init failed");
        return;
    }
    measureAfterIdle(state, server.localPort());
}

/// A listening socket on 127.0.0.1 with a free port.
Fd listenOn(std::uint16_t& port, int flags) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 16) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0)
        return Fd();
    port = ntohs(a.sin_port);
    return fd;
}

/// An accept loop of plain system calls on its own thread, answering '!'.
class RawLoop {
public:
    explicit RawLoop(bool sleeping) : sleeping_(sleeping) {
        listener_ = listenOn(port_, sleeping ? SOCK_NONBLOCK : 0);
        if (listener_.valid()) thread_ = std::thread([this] { run(); });
    }
    ~RawLoop() { stop(); }

    /// Ends the loop: shuts the listening socket down (a blocked accept returns)
    /// and joins.
    void stop() {
        stop_ = true;
        if (listener_.valid()) ::shutdown(listener_.get(), SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
    }

    bool ok() const noexcept { return listener_.valid(); }
    std::uint16_t port() const noexcept { return port_; }

private:
    void run() {
        while (!stop_) {
            Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client.valid()) {
                (void)::send(client.get(), "!", 1, MSG_NOSIGNAL);
                continue;
            }
            if (sleeping_ && errno == EAGAIN) std::this_thread::sleep_for(100ms);
            else if (errno != EINTR) return;
        }
    }

    bool sleeping_;
    Fd listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_AcceptAfterIdle_BlockingAccept(benchmark::State& state) {
    RawLoop loop(false);
    if (!loop.ok()) return state.SkipWithError("no listener");
    measureAfterIdle(state, loop.port());
}

void BM_AcceptAfterIdle_Sleep100ms(benchmark::State& state) {
    RawLoop loop(true);
    if (!loop.ok()) return state.SkipWithError("no listener");
    measureAfterIdle(state, loop.port());
}

void BM_Deinit_Server(benchmark::State& state) {
    const bool served = state.range(0) != 0;
    for (auto _ : state) {
        Server server("bench-srv", {"127.0.0.1", 0, timeouts});
        if (server.init(answer, 16).failed()) {
            state.SkipWithError("init failed");
            break;
        }
        if (served && serveOnce(server.localPort()) < 0) {
            state.SkipWithError("client not served");
            break;
        }
        std::this_thread::sleep_for(50ms);
        const auto start = Clock::now();
        server.deinit();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

void BM_Deinit_BlockingAccept(benchmark::State& state) {
    for (auto _ : state) {
        RawLoop loop(false);
        if (!loop.ok()) {
            state.SkipWithError("no listener");
            break;
        }
        std::this_thread::sleep_for(50ms);
        const auto start = Clock::now();
        loop.stop();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

BENCHMARK(BM_AcceptAfterIdle_Server)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AcceptAfterIdle_BlockingAccept)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AcceptAfterIdle_Sleep100ms)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Deinit_Server)->ArgName("served")->Arg(0)->Arg(1)->UseManualTime()->Iterations(30)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Deinit_BlockingAccept)->UseManualTime()->Iterations(30)->Unit(benchmark::kMicrosecond);

} // namespace
