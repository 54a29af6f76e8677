#include "quarnLib/file/readAll.h"

#include "quarnLib/string/toMessage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quarn::file {

namespace {

/// Closes the descriptor when the read ends, whichever way it ends.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const noexcept { return fd_; }

private:
    int fd_;
};

Error systemError(int err, string::StrView step, const std::filesystem::path& path,
                  const std::source_location& location) {
    return Error(std::error_code(err, std::system_category()), toMessage(step, path), std::nullopt, location);
}

} // namespace

ErrorOr<string::Str> readAll(const std::filesystem::path& path, std::source_location location) noexcept {
    try {
        int fd = -1;
        do {
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return systemError(errno, "Failed to open", path, location);
        const Descriptor file(fd);

        string::Str content;
        struct stat info {};
        // The length is a hint for the first allocation only: the file may grow or
        // shrink while it is read, and special files report no length at all.
        if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
            content.reserve(static_cast<std::size_t>(info.st_size));

        char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                return systemError(errno, "Failed to read", path, location);
            }
            content.append(buffer, static_cast<std::size_t>(n));
        }
        return content;
    } catch (const std::exception& e) {
        return Error::fromStdException(e, std::nullopt, location);
    }
}

} // namespace quarn::file
