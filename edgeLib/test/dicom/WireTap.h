#pragma once
// A loopback TCP relay for the DICOM listener's tests: a peer (storescu)
// connects to the tap's port instead of the listener's, and the tap forwards
// both directions unchanged while it keeps every byte the peer sent. From those
// bytes it reads the data sets as they crossed the wire: the P-DATA-TF values
// that are not command fragments, joined up to each last fragment. Given a
// rate, it forwards the peer's bytes no faster than that, steadily, as a slow
// line between a modality and the listener would.
//
//     WireTap tap(listenerPort);
//     ASSERT_TRUE(tap.ok());
//     run("storescu 127.0.0.1 " + std::to_string(tap.port()) + " file.dcm");
//     const std::vector<std::string> sent = tap.dataSets();
//
// splitFile() takes a DICOM file apart into its preamble-and-meta header and
// the data set bytes that follow it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace edge::test {

class WireTap {
public:
    /// Listens on an ephemeral port of 127.0.0.1 and relays every connection,
    /// one at a time, to 127.0.0.1:`targetPort`; what the peer sends at most at
    /// `peerBytesPerSecond` (0: as fast as it comes).
    explicit WireTap(int targetPort, double peerBytesPerSecond = 0)
        : target_(targetPort), peerRate_(peerBytesPerSecond) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 4) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    WireTap(const WireTap&) = delete;
    WireTap& operator=(const WireTap&) = delete;
    ~WireTap() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listen_ >= 0) ::close(listen_);
    }

    bool ok() const { return port_ != 0; }
    int port() const { return port_; }

    /// The data sets the peer sent on every connection so far, in order.
    std::vector<std::string> dataSets() {
        std::vector<std::string> sets;
        const std::lock_guard lock(mutex_);
        for (const std::string& stream : sent_) {
            std::string current;
            std::size_t at = 0;
            while (at + 6 <= stream.size()) {
                const unsigned type = static_cast<unsigned char>(stream[at]);
                const std::size_t length = bigEndian(stream, at + 2);
                const std::size_t end = at + 6 + length;
                if (end > stream.size()) break;
                for (std::size_t item = at + 6; type == 0x04 && item + 6 <= end;) {
                    const std::size_t itemLength = bigEndian(stream, item);
                    if (itemLength < 2 || item + 4 + itemLength > end) break;
                    const unsigned header = static_cast<unsigned char>(stream[item + 5]);
                    if ((header & 0x01) == 0) {
                        current.append(stream, item + 6, itemLength - 2);
                        if ((header & 0x02) != 0) sets.push_back(std::exchange(current, {}));
                    }
                    item += 4 + itemLength;
                }
                at = end;
            }
        }
        return sets;
    }

    /// A DICOM file's header (preamble, "DICM" and the meta group as its group
    /// length tells) and the data set after it; empty when `file` has no such header.
    static std::optional<std::pair<std::string, std::string>> splitFile(const std::string& file) {
        static const char groupLength[] = {0x02, 0x00, 0x00, 0x00, 'U', 'L', 0x04, 0x00};
        if (file.size() < 144 || file.compare(128, 4, "DICM") != 0 ||
            std::memcmp(file.data() + 132, groupLength, sizeof groupLength) != 0)
            return std::nullopt;
        std::uint32_t length = 0;
        for (int i = 3; i >= 0; --i) length = length << 8 | static_cast<unsigned char>(file[140 + i]);
        if (144 + std::uint64_t{length} > file.size()) return std::nullopt;
        return std::pair(file.substr(0, 144 + length), file.substr(144 + length));
    }

private:
    static sockaddr_in loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    static std::size_t bigEndian(const std::string& s, std::size_t at) {
        std::size_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
        return v;
    }
    static bool sendAll(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    void serve() {
        while (!stop_) {
            pollfd waiting{listen_, POLLIN, 0};
            if (::poll(&waiting, 1, 100) <= 0) continue;
            const int peer = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) continue;
            const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in a = loopback(target_);
            if (target >= 0 && ::connect(target, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) relay(peer, target);
            if (target >= 0) ::close(target);
            ::close(peer);
        }
    }

    /// Forwards both ways until either side ends, keeping what `peer` sent.
    /// At a rate, the peer's bytes go in pieces of at most 10 ms of it, each
    /// once the rate allows.
    void relay(int peer, int target) {
        {
            const std::lock_guard lock(mutex_);
            sent_.emplace_back();
        }
        char buffer[65536];
        const std::size_t piece =
            peerRate_ > 0 ? std::clamp<std::size_t>(static_cast<std::size_t>(peerRate_ / 100), 1, sizeof buffer)
                          : sizeof buffer;
        // When the peer's next piece may go.
        auto due = std::chrono::steady_clock::now();
        // Reads and writes name these, never the poll entries: the peer's entry
        // is -1 while it is not due, and what the target sends meanwhile still
        // goes to the peer.
        const int ends[2] = {peer, target};
        while (!stop_) {
            const auto now = std::chrono::steady_clock::now();
            const bool peerDue = now >= due;
            // A peer not yet due is not read: its bytes wait in the socket.
            pollfd fds[2] = {{peerDue ? peer : -1, POLLIN, 0}, {target, POLLIN, 0}};
            const int wait =
                peerDue ? 100 : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
            if (::poll(fds, 2, std::min(wait, 100)) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].revents == 0) continue;
                const ssize_t n = ::recv(ends[i], buffer, i == 0 ? piece : sizeof buffer, 0);
                if (n <= 0) return;
                if (i == 0 && peerRate_ > 0)
                    due = std::max(due, std::chrono::steady_clock::now() - std::chrono::milliseconds(10)) +
                          std::chrono::microseconds(static_cast<std::int64_t>(static_cast<double>(n) * 1e6 / peerRate_));
                if (i == 0) {
                    const std::lock_guard lock(mutex_);
                    sent_.back().append(buffer, static_cast<std::size_t>(n));
                }
                if (!sendAll(ends[1 - i], buffer, static_cast<std::size_t>(n))) return;
            }
        }
    }

    int target_;
    double peerRate_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> sent_; // per connection
    std::thread thread_;
};

} // namespace edge::test
