/*
 * Sends one status report to the service manager as a single datagram. The address in
 * NOTIFY_SOCKET is checked and turned into a socket address first, so a malformed one is refused
 * before a socket is opened. With no address set the call succeeds without sending, so a program
 * can report its status unconditionally, even when started by hand.
 */
#include "quarnLib/plat/service/notify.h"

#include "quarnLib/error/guard.h"
#include "quarnLib/file/internal/opsSupport.h"
#include "quarnLib/io/Fd.h"
#include "quarnLib/plat/systemError.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quarn::plat {

Error notifyServiceManager(string::StrView state) noexcept {
    return guarded([&]() -> Error {
        const char* env = std::getenv("NOTIFY_SOCKET");
        if (env == nullptr || *env == '\0') return Error();
        const string::StrView address(env);

        sockaddr_un target{};
        target.sun_family = AF_UNIX;
        if (address.front() != '/' && address.front() != '@')
            return makeSystemError(EAFNOSUPPORT, "Unsupported notification socket address");
        if (address.size() > sizeof(target.sun_path))
            return makeSystemError(ENAMETOOLONG, "Notification socket address too long");
        std::memcpy(target.sun_path, address.data(), address.size());
        // An abstract name starts with a NUL byte and is not NUL-terminated.
        if (address.front() == '@') target.sun_path[0] = '\0';
        // The length, not a terminator, marks where an abstract name ends: on Linux "@abc" gives
        // offset 2 plus 4 bytes = 6, and a larger value would make trailing NUL bytes part of the
        // name.
        socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
        if (address.front() == '/') {
            // A path needs one byte more than an abstract name, so an address that exactly fills
            // sun_path is accepted only with a leading "@".
            if (address.size() == sizeof(target.sun_path))
                return makeSystemError(ENAMETOOLONG, "Notification socket address too long");
            ++length; // the terminating NUL
        }

        const io::Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) return makeSystemError(errno, "socket");
        const ssize_t sent = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(&target), length);
        if (sent < 0) return makeSystemError(errno, "sendto");
        if (static_cast<std::size_t>(sent) != state.size()) return makeSystemError(EMSGSIZE, "sendto");
        return Error();
    });
}

} // namespace quarn::plat
