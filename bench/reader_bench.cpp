// The buffered reader's readUntil over frames of 1 KiB to 10 MiB that arrive in
// 1448-byte segments (one TCP segment of payload each).
//
// A feeder thread sends an endless run of frames (the body, then the two end
// bytes 0x1C 0x0D) over loopback, 1448 bytes per send. Paced (paced:1), it sends
// the next segment only once the reader has taken the last one in, so every
// receive holds one segment: the pace of a slow link, where a reader that
// rescans pays once per segment. Unpaced (paced:0) it sends as fast as the
// socket takes them, and the reader's own cost shows. Each iteration cuts one
// frame. Side by side, under the same feed:
//   RawIncremental  recv into a growing buffer, memchr over the new bytes only:
//                   the floor any reader of this feed can reach;
//   RawRescan       the same, searching all unread bytes on every receive (what
//                   a reader that rescans does; up to 1 MiB, where it is already
//                   far behind).
// The figures are bytes per second of frame.

#include "quarnLib/io/Fd.h"
#include "quarnLib/net/BufferedStream.h"
#include "quarnLib/net/Socket.h"
#include "quarnLib/net/Stream.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using quarn::io::Fd;
using quarn::net::Socket;
using quarn::net::Stream;

constexpr std::size_t segmentSize = 1448;
const std::string endBlock = "\x1c\x0d";

/// A loopback connection and a thread that feeds it frames segment by segment.
class Feed {
public:
    Feed(std::size_t frameSize, bool paced) : paced_(paced) {
        Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener.get(), 1) != 0 ||
            ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0)
            return;
        auto socket = Socket::connect("127.0.0.1", ntohs(a.sin_port), {5s, 60s, 60s});
        if (!socket.hasValue()) return;
        readerFd_ = socket->handle();
        socket_ = std::move(*socket);
        peer_ = Fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        const int on = 1;
        ::setsockopt(peer_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

        std::string frame(frameSize, 'm');
        frame += endBlock;
        feeder_ = std::thread([this, frame = std::move(frame)] { run(frame); });
    }

    ~Feed() {
        stop_ = true;
        ::shutdown(peer_.get(), SHUT_RDWR);
        if (feeder_.joinable()) feeder_.join();
    }

    bool ok() const noexcept { return readerFd_ >= 0 && peer_.valid(); }
    Socket takeSocket() { return std::move(socket_); }
    int readerFd() const noexcept { return readerFd_; }

private:
    void run(const std::string& frame) {
        std::size_t at = 0;
        while (!stop_) {
            const std::size_t n = std::min(segmentSize, frame.size() - at);
            if (::send(peer_.get(), frame.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return;
            at = (at + n) % frame.size();
            // The next segment goes once this one has been received.
            int unread = 1;
            while (paced_ && !stop_ && ::ioctl(readerFd_, FIONREAD, &unread) == 0 && unread > 0) {
            }
        }
    }

    bool paced_;
    Socket socket_;
    Fd peer_;
    int readerFd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread feeder_;
};

void BM_ReadUntil(benchmark::State& state) {
    const auto frameSize = static_cast<std::size_t>(state.range(0));
    Feed feed(frameSize, state.range(1) != 0);
    if (!feed.ok()) {
        state.SkipWithError("no loopback connection");
        return;
    }
    Stream stream(feed.takeSocket(), true);
    quarn::net::BufferedStream reader(stream, frameSize + 64 * 1024, 4096);
    const quarn::memory::View<const unsigned char> delimiter(endBlock.data(), endBlock.size());
    for (auto _ : state) {
        auto frame = reader.readUntil(delimiter);
        if (!frame.hasValue() || frame->size() != frameSize) {
            state.SkipWithError("bad frame");
            break;
        }
        benchmark::DoNotOptimize(frame->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frameSize));
}

/// A plain recv loop with a buffer that keeps the unread bytes at its front.
void rawReader(benchmark::State& state, bool rescan) {
    const auto frameSize = static_cast<std::size_t>(state.range(0));
    Feed feed(frameSize, state.range(1) != 0);
    if (!feed.ok()) {
        state.SkipWithError("no loopback connection");
        return;
    }
    Socket socket = feed.takeSocket();
    const int fd = socket.handle();
    std::vector<char> buffer(4096);
    std::size_t filled = 0;
    std::size_t searched = 0;
    for (auto _ : state) {
        std::size_t found = std::string_view::npos;
        for (;;) {
            const std::string_view have(buffer.data(), filled);
            const std::size_t from = rescan || searched == 0 ? 0 : searched - 1;
            found = have.find(endBlock, from);
            if (found != std::string_view::npos) break;
            searched = filled;
            if (filled == buffer.size()) buffer.resize(buffer.size() * 2);
            const ssize_t n = ::recv(fd, buffer.data() + filled, buffer.size() - filled, 0);
            if (n > 0) {
                filled += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                if (socket.wait(std::chrono::seconds(60), quarn::net::WantedState::Readable).failed()) break;
                continue;
            }
            break;
        }
        if (found != frameSize) {
            state.SkipWithError("bad frame");
            break;
        }
        const std::size_t used = found + endBlock.size();
        std::memmove(buffer.data(), buffer.data() + used, filled - used);
        filled -= used;
        searched = 0;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frameSize));
}

void BM_RawIncremental(benchmark::State& state) { rawReader(state, false); }
void BM_RawRescan(benchmark::State& state) { rawReader(state, true); }

void frames(benchmark::internal::Benchmark* b, std::int64_t largest) {
    b->ArgNames({"frame", "paced"})->UseRealTime()->Unit(benchmark::kMillisecond);
    for (const std::int64_t paced : {1, 0})
        for (std::int64_t size = 1 << 10; size <= largest; size *= 8) b->Args({size, paced});
    if (largest >= (10 << 20)) {
        b->Args({10 << 20, 1});
        b->Args({10 << 20, 0});
    }
}

BENCHMARK(BM_ReadUntil)->Apply([](auto* b) { frames(b, 10 << 20); });
BENCHMARK(BM_RawIncremental)->Apply([](auto* b) { frames(b, 10 << 20); });
BENCHMARK(BM_RawRescan)->Apply([](auto* b) { frames(b, 1 << 20); });

} // namespace
