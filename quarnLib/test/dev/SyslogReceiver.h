#pragma once
// A datagram socket of the test's own that stands in for the system log.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace quarn::test {

class SyslogReceiver {
public:
    /// Binds a datagram socket at `path` (which must not exist yet).
    explicit SyslogReceiver(std::filesystem::path path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string& p = path_.native();
        if (fd_ < 0 || p.size() >= sizeof address.sun_path) throw std::runtime_error("no log socket");
        std::memcpy(address.sun_path, p.data(), p.size());
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            throw std::runtime_error("cannot bind " + p);
        }
    }
    ~SyslogReceiver() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    SyslogReceiver(const SyslogReceiver&) = delete;
    SyslogReceiver& operator=(const SyslogReceiver&) = delete;

    const std::filesystem::path& path() const { return path_; }

    /// The next record already received, without waiting.
    std::optional<std::string> next() {
        std::string buffer(256 * 1024, '\0');
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

} // namespace quarn::test
