#include "quarnLib/plat/crashReport.h"

#include "quarnLib/async/currentThread.h"
#include "quarnLib/conf/lockGlobal.h"
#include "quarnLib/error/QuietErrors.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/file/create.h"
#include "quarnLib/io/Fd.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/plat/systemError.h"
#include "quarnLib/string/toMessage.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

namespace quarn::plat {

namespace {

constexpr std::string_view reportSuffix = ".crash";

/// Where the reports of one setting go; never changed once published.
struct Destination {
    file::Path folder;
    string::Str binaryName;
};

struct Settings {
    /// Taken by the setters only.
    std::mutex mutex;
    /// The current setting; null while reports are off. Read without a lock: a fatal
    /// signal may strike while a setter holds the mutex.
    std::atomic<const Destination*> current{nullptr};
    /// Every setting published: a report being written may still read one that was replaced.
    std::vector<std::unique_ptr<const Destination>> published;
};

// Never destroyed: a fatal signal may still be reported while the program's statics go.
Settings& settings() {
    static auto* const s = new Settings();
    return *s;
}

/// Makes `next` the current setting (null: reports off).
void publish(std::unique_ptr<const Destination> next) {
    auto& s = settings();
    const std::lock_guard lock(s.mutex);
    const Destination* const current = next.get();
    if (next) s.published.push_back(std::move(next));
    s.current.store(current);
}

std::pair<file::Path, string::Str> currentSettings() {
    const Destination* const d = settings().current.load();
    if (d == nullptr) return {};
    return {d->folder, d->binaryName};
}

bool isReportOf(const std::string& fileName, string::StrView binaryName) {
    return fileName.size() > binaryName.size() + 1 + reportSuffix.size() && fileName.starts_with(binaryName) &&
           fileName[binaryName.size()] == '-' && fileName.ends_with(reportSuffix);
}

/// Removes all but the newest `keptCrashReports` reports of the program (by
/// modification time, then name); files of other programs are left alone.
void pruneReports(const std::filesystem::path& folder, string::StrView binaryName) noexcept {
    try {
        struct Entry {
            std::filesystem::file_time_type time;
            std::filesystem::path path;
        };
        std::vector<Entry> reports;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (!it->is_regular_file(ec) || !isReportOf(it->path().filename().native(), binaryName)) continue;
            const auto time = it->last_write_time(ec);
            if (!ec) reports.push_back({time, it->path()});
        }
        if (reports.size() <= keptCrashReports) return;
        std::sort(reports.begin(), reports.end(), [](const Entry& a, const Entry& b) {
            return a.time != b.time ? a.time > b.time : a.path.filename() > b.path.filename();
        });
        for (auto it = reports.begin() + keptCrashReports; it != reports.end(); ++it)
            std::filesystem::remove(it->path, ec);
    } catch (const std::exception&) {
        // Out of memory while listing: the folder keeps a few more files.
    }
}

std::string readFirstLine(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

/// Writes all of `text` to a new file (never replacing one) with mode 0600.
Error writeNewFile(const std::filesystem::path& path, string::StrView text) {
    const io::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return makeSystemError(errno, toMessage("Unable to create crash report file", path.native()));
    Error result;
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = makeSystemError(errno, toMessage("Unable to write crash report", path.native()));
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (!result.failed() && ::fsync(fd.get()) != 0)
        result = makeSystemError(errno, toMessage("Unable to write crash report", path.native()));
    return result;
}

/// Writes `text` as the report at `path` (another name when that one exists), then
/// prunes the folder. Logs nothing itself.
Error writeReport(const file::Path& folder, string::StrView binaryName, const file::Path& path,
                  string::StrView text) {
    Error result = writeNewFile(path.fsPath(), text);
    if (result.failed() && result.code() == std::errc::file_exists) {
        // Two crashes within one second: the second report gets the process id too.
        file::Path other = path.parent() / fmt::format("{}.{}{}", path.fsPath().stem().native(), ::getpid(),
                                                       reportSuffix);
        result = writeNewFile(other.fsPath(), text);
    }
    pruneReports(folder.fsPath(), binaryName);
    return result;
}

/// Logs where the report went when the logging lock is free. While another thread
/// holds it the record is left out, and so it is while the calling thread does: the
/// fault may have struck inside a sink.
void logIfLogFree(const file::Path& path) {
    auto& mutex = conf::globalMutex();
    if (mutex.heldByCaller()) return;
    const auto lock = mutex.tryLock();
    if (!lock) return;
    QUARN_LOG(log::Level::Info, "Creating crash report at path", path);
}

} // namespace

Error enableCrashReporting(string::StrView binaryName, const file::Path& folder) noexcept {
    return guarded([&]() -> Error {
        if (binaryName.empty() || binaryName.find('/') != string::StrView::npos)
            return makeError(error::Code::InvalidParam, toMessage("Invalid program name", binaryName));
        if (Error e = file::makePath(folder, true); e.failed()) return e;
        publish(std::make_unique<const Destination>(Destination{folder, string::Str(binaryName)}));
        pruneReports(folder.fsPath(), binaryName);
        QUARN_LOG(log::Level::Info, "Successfully configured mini dumps for", binaryName);
        QUARN_LOG(log::Level::Info, " DumpPath:", folder);
        QUARN_LOG(log::Level::Info, " DumpCount:", keptCrashReports);
        QUARN_LOG(log::Level::Info, " DumpType:", 1);
        return Error();
    });
}

Error disableCrashReporting(string::StrView binaryName) noexcept {
    return guarded([&]() -> Error {
        publish(nullptr);
        QUARN_LOG(log::Level::Info, "Successfully disabled mini dumps for", binaryName);
        return Error();
    });
}

Error writeCrashReport(string::StrView message) noexcept {
    return guarded([&]() -> Error {
        const auto [folder, binaryName] = currentSettings();
        if (folder.empty()) return Error();
        const file::Path path = internal::crashReportPath();
        const string::Str text = internal::crashReportText(message);
        QUARN_LOG(log::Level::Info, "Creating crash report at path", path);
        return writeReport(folder, binaryName, path, text);
    });
}

Error writeSignalCrashReport(string::StrView message) noexcept {
    // A failure made into an Error would log itself.
    const error::QuietErrors quiet;
    return guarded([&]() -> Error {
        const auto [folder, binaryName] = currentSettings();
        if (folder.empty()) return Error();
        const file::Path path = internal::crashReportPath();
        Error result = writeReport(folder, binaryName, path, internal::crashReportText(message));
        logIfLogFree(path);
        return result;
    });
}

namespace internal {

file::Path dumpFolder() { return currentSettings().first; }

file::Path crashReportPath() {
    const auto [folder, binaryName] = currentSettings();
    if (folder.empty()) return {};
    const auto seconds = static_cast<std::uint64_t>(std::time(nullptr));
    return folder / fmt::format("{}-{:08x}{}", binaryName, seconds, reportSuffix);
}

string::Str crashReportText(string::StrView message) {
    const auto [folder, binaryName] = currentSettings();
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    char when[64] = "unknown";
    if (::gmtime_r(&now, &utc) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &utc);

    std::string text = fmt::format("Crash report of {} (process {})\nTime: {}\nThread: {} {}\nThreads:\n",
                                   binaryName, ::getpid(), when, ::gettid(), static_cast<const std::string&>(async::currentThreadName()));
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec))
        text += fmt::format("  {} {}\n", it->path().filename().native(), readFirstLine(it->path() / "comm"));
    text += "\n";
    text.append(message);
    if (text.back() != '\n') text += '\n';
    return string::Str(std::move(text));
}

} // namespace internal
} // namespace quarn::plat
