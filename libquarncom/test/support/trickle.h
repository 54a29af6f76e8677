#pragma once
// A peer that trickles bytes to a DICOM acceptor until the acceptor ends the
// association: the tests of the time limits on PDUs and messages.
//
//     const auto ended = quarncom::test::trickleUntilEnded(fd, start + 30s, rest, 2000ms);

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace quarncom::test {

/// Waits until the accepting side ends the association on the connected socket
/// `fd` (an A-ABORT, the only PDU it sends here, or the connection closed),
/// writing `piece` bytes of `trickle` every `gap` meanwhile; when it ended, none
/// when it did not by `until`.
inline std::optional<std::chrono::steady_clock::time_point> trickleUntilEnded(
    int fd, std::chrono::steady_clock::time_point until, std::string_view trickle = {},
    std::chrono::milliseconds gap = std::chrono::seconds(1), std::size_t piece = 1) {
    auto next = std::chrono::steady_clock::now() + gap;
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) == 1) {
            char buffer[256];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0 || buffer[0] == 0x07) return std::chrono::steady_clock::now();
        }
        if (!trickle.empty() && std::chrono::steady_clock::now() >= next) {
            const std::size_t n = std::min(piece, trickle.size());
            (void)::send(fd, trickle.data(), n, MSG_NOSIGNAL);
            trickle.remove_prefix(n);
            next += gap;
        }
    }
    return std::nullopt;
}

} // namespace quarncom::test
