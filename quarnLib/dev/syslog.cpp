/*
 * Builds a log record as text and hands it to a local datagram socket in a single send.
 * sendToSyslog takes a copy of the current path, has syslogRecord put the header with the priority
 * in front of the text, and opens a socket for that one record. The path is the only state kept
 * between calls; a mutex guards it, so it can change while other threads send.
 */
#include "quarnLib/dev/syslog.h"

#include "quarnLib/io/Fd.h"

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <mutex>

namespace quarn::dev::internal {

namespace {

constexpr std::string_view defaultPath = "/dev/log";
// Well below the datagram limit of local sockets; the log daemon cuts longer records itself.
constexpr std::size_t maxRecord = 60 * 1024;
constexpr int facilityDaemon = 3 << 3;

struct PathSetting {
    std::mutex mutex;
    std::string path{defaultPath};
};

PathSetting& pathSetting() {
    static PathSetting s;
    return s;
}

} // namespace

std::string syslogPath() {
    auto& s = pathSetting();
    const std::lock_guard lock(s.mutex);
    return s.path;
}

void setSyslogPath(std::string path) {
    auto& s = pathSetting();
    const std::lock_guard lock(s.mutex);
    s.path = path.empty() ? std::string(defaultPath) : std::move(path);
}

// The severity fills the three low bits that the shift leaves free: Warn gives 24 | 4 = 28, so its
// record starts with <28>. A level without a case of its own counts as critical, 26.
int syslogPriority(log::Level level) noexcept {
    switch (level) {
    case log::Level::Debug: return facilityDaemon | 7;
    case log::Level::Info: return facilityDaemon | 6;
    case log::Level::Warn: return facilityDaemon | 4;
    case log::Level::Error: return facilityDaemon | 3;
    default: return facilityDaemon | 2;
    }
}

std::string syslogRecord(log::Level level, string::StrView ident, string::StrView text, std::time_t time) {
    static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm local{};
    // UTC stands in when the local time cannot be worked out.
    if (::localtime_r(&time, &local) == nullptr) ::gmtime_r(&time, &local);
    std::string record = fmt::format("<{}>{} {:2} {:02}:{:02}:{:02} {}[{}]: ", syslogPriority(level),
                                     months[static_cast<std::size_t>(local.tm_mon) % months.size()], local.tm_mday,
                                     local.tm_hour, local.tm_min, local.tm_sec, ident, ::getpid());
    // The limit covers the header too: after a header of 40 bytes, at most 61400 bytes of text are
    // kept.
    record.append(text.substr(0, maxRecord > record.size() ? maxRecord - record.size() : 0));
    return record;
}

bool sendToSyslog(log::Level level, string::StrView ident, string::StrView text) noexcept {
    try {
        const std::string path = syslogPath();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // A path that fills sun_path would leave no room for the terminating zero, which comes
        // from the zeroed address because memcpy copies none.
        if (path.size() >= sizeof address.sun_path) return false;
        std::memcpy(address.sun_path, path.data(), path.size());

        const std::string record = syslogRecord(level, ident, text, std::time(nullptr));
        const io::Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!fd.valid()) return false;
        // Never waits: a stalled log daemon must not hold up a dying process.
        const ssize_t sent = ::sendto(fd.get(), record.data(), record.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(&address), sizeof address);
        return sent == static_cast<ssize_t>(record.size());
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace quarn::dev::internal
