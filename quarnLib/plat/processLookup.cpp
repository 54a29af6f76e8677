/*
 * Finds processes by walking /proc and comparing exe links with a resolved path, and kills them
 * through pidfds. Both path-based functions normalise the path first and share findRunning, which
 * filters the list from allProcesses with runs; killProcess then repeats that test for each hit
 * once its pidfd is open. The overload taking an id skips the lookup and signals that process
 * directly. Failures of the pidfd calls travel as errno values until they are wrapped in an Error.
 */
#include "quarnLib/plat/processLookup.h"

#include "quarnLib/error/guard.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/file/internal/opsSupport.h"
#include "quarnLib/io/Fd.h"
#include "quarnLib/plat/systemInfo.h"
#include "quarnLib/string/toMessage.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string>
#include <system_error>

namespace quarn::plat {

namespace {

namespace fs = std::filesystem;

std::string procExe(std::uint32_t pid) { return "/proc/" + std::to_string(pid) + "/exe"; }

/// Whether process `pid` runs the executable whose resolved path is `exe`.
bool runs(std::uint32_t pid, const std::string& exe) {
    const std::string linkPath = procExe(pid);
    std::error_code ec;
    // The link's text is read without following it, so it is available even when the binary has
    // been removed; a failure such as a missing permission or an ended process counts as no match.
    const fs::path link = fs::read_symlink(linkPath, ec);
    if (ec) return false;
    const std::string& text = link.native();
    if (text == exe) return true;
    // A replaced or removed binary keeps running under its old name plus this mark;
    // the link count tells it apart from a file that really bears such a name.
    constexpr std::string_view deletedMark = " (deleted)";
    // The length is compared too, so nothing may stand between path and mark: for "/opt/a" (6
    // characters) the text must be exactly the 16 characters of "/opt/a (deleted)".
    if (text.size() != exe.size() + deletedMark.size() || !text.starts_with(exe) || !text.ends_with(deletedMark))
        return false;
    struct stat st {};
    // stat on the /proc link reaches the running image itself, even when its name is gone from the
    // directory.
    return ::stat(linkPath.c_str(), &st) == 0 && st.st_nlink == 0;
}

/// The ids of every process, ascending.
ErrorOr<std::vector<std::uint32_t>> allProcesses() {
    std::error_code ec;
    fs::directory_iterator it("/proc", ec);
    if (ec) return Error(error::systemCode(ec), "Failed to create process snapshot", std::nullopt);
    std::vector<std::uint32_t> ids;
    // On an error increment turns the iterator into the end iterator, so the loop simply finishes
    // and the check after it reports the failure instead of a partial list.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        std::uint32_t id = 0;
        const auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size(), id);
        // The whole name must be a number that fits 32 bits: "123" is taken, while "self" fails to
        // parse and "12a" stops before its end.
        if (err == std::errc() && ptr == name.data() + name.size() && id > 0) ids.push_back(id);
    }
    if (ec) return Error(error::systemCode(ec), "Failed to create process snapshot", std::nullopt);
    std::sort(ids.begin(), ids.end());
    return ids;
}

io::Fd openProcess(std::uint32_t id) noexcept {
    return io::Fd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(id), 0)));
}

int sendKill(const io::Fd& pidFd) noexcept {
    return ::syscall(SYS_pidfd_send_signal, pidFd.get(), SIGKILL, nullptr, 0) == 0 ? 0 : errno;
}

/// The processes that run `exe` (a resolved path).
ErrorOr<std::vector<std::uint32_t>> findRunning(const std::string& exe, bool excludeSelf) {
    auto all = allProcesses();
    if (!all.hasValue()) return all.error();
    const auto self = static_cast<std::uint32_t>(::getpid());
    std::vector<std::uint32_t> found;
    for (const std::uint32_t id : all.value()) {
        if (excludeSelf && id == self) continue;
        if (runs(id, exe)) found.push_back(id);
    }
    return found;
}

} // namespace

ErrorOr<std::vector<std::uint32_t>> findProcess(const file::Path& executable, bool excludeSelf) noexcept {
    return guarded([&]() -> ErrorOr<std::vector<std::uint32_t>> {
        auto normalized = internal::normalizeRedirectedPath(executable);
        if (!normalized.hasValue()) return normalized.error();
        return findRunning(normalized.value().fsPath().native(), excludeSelf);
    });
}

Error killProcess(const file::Path& executable) noexcept {
    return guarded([&]() -> Error {
        auto normalized = internal::normalizeRedirectedPath(executable);
        if (!normalized.hasValue()) return normalized.error();
        const std::string exe = normalized.value().fsPath().native();
        auto found = findRunning(exe, true);
        if (!found.hasValue()) return found.error();
        Error result;
        for (const std::uint32_t id : found.value()) {
            const auto pidFd = openProcess(id);
            if (!pidFd.valid()) {
                // errno still holds the result of pidfd_open from openProcess, so no call that
                // could change it may come between.
                if (errno != ESRCH)
                    result = Error(error::systemCode(), toMessage("Failed to open process", id), std::nullopt);
                continue; // ESRCH: it ended since it was found
            }
            // The pidfd pins the process: if the id still runs the executable now,
            // the signal reaches that process and no later holder of the id.
            if (!runs(id, exe)) continue;
            if (const int err = sendKill(pidFd); err != 0 && err != ESRCH)
                result = Error(error::systemCode(err), toMessage("Failed to kill process", id), std::nullopt);
        }
        return result;
    });
}

Error killProcess(std::uint32_t id) noexcept {
    return guarded([&]() -> Error {
        const auto pidFd = openProcess(id);
        if (!pidFd.valid())
            return Error(error::systemCode(), toMessage("Failed to open process", id), std::nullopt);
        // Here ESRCH is reported as a failure, unlike in the overload that takes a path.
        if (const int err = sendKill(pidFd); err != 0)
            return Error(error::systemCode(err), toMessage("Failed to kill process", id), std::nullopt);
        return Error();
    });
}

} // namespace quarn::plat
