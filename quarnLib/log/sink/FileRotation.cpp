/*
 * Gives a log file a name built from its opening time and deletes the surplus of files named that
 * way. moveToRotatedName takes candidates from rotatedPath and tries each through renameNoReplace,
 * so the rename itself finds out whether a name is free. pruneRotated picks files by
 * isRotatedName, orders them by write time and then nameKey, and removes those past the limit. The
 * format string in rotatedPath, stampPattern and rotatedCore describe one layout and must change
 * together, or pruning no longer finds what rotation makes.
 */
#include "quarnLib/log/sink/FileRotation.h"

#include "quarnLib/error/guard.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/time/formatTime.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/time/formatTime.h"

#include <stdio.h> // renameat2
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <system_error>
#include <vector>

namespace quarn::log::sink {

namespace {
constexpr string::StrView rotatedExtension = ".log";
// "YYYY-MM-DD-HHMMSS": the opening time in a rotated name.
constexpr string::StrView stampPattern = "0000-00-00-000000";
// Enough for any burst of rotations within one second; a sign of a fault beyond that.
constexpr unsigned maxSuffix = 9999;

// Compares with the ASCII digits directly: std::isdigit is undefined for the negative values a
// char can hold.
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

bool allDigits(string::StrView text) noexcept {
    // all_of is true for empty text, so without the first test a name ending in "-.log" would
    // count as having a suffix.
    return !text.empty() && std::all_of(text.begin(), text.end(), isDigit);
}

/// The part of a rotated name between the stem's "-" and ".log".
string::StrView rotatedCore(string::StrView stem, string::StrView fileName) noexcept {
    // Sizes are unsigned, so the length would wrap for a name shorter than stem, "-" and ".log"
    // together; isRotatedName checks the length before it calls this.
    return fileName.substr(stem.size() + 1, fileName.size() - stem.size() - 1 - rotatedExtension.size());
}

/// Order of rotated names of one log: by opening time, then by suffix.
struct NameKey {
    string::StrView stamp;
    // Stays 0 for a name without a suffix, which ranks it as older than "-1" of the same second.
    std::uint64_t suffix = 0;

    // Compares stamp before suffix, in declaration order; the stamp has a fixed width and runs
    // from year to second, so its text order is time order.
    auto operator<=>(const NameKey&) const = default;
};

NameKey nameKey(string::StrView stem, string::StrView fileName) noexcept {
    const string::StrView core = rotatedCore(stem, fileName);
    NameKey key{core.substr(0, stampPattern.size())};
    if (core.size() > stampPattern.size()) {
        // Steps over the "-" as well. Read as a number, suffix 10 ranks above 2, where text order
        // would put it below.
        const string::StrView digits = core.substr(stampPattern.size() + 1);
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), key.suffix);
        // from_chars leaves the value at 0 when the digits exceed 64 bits; the maximum ranks such
        // a name last in its second instead of first.
        if (ec != std::errc()) key.suffix = std::numeric_limits<std::uint64_t>::max();
    }
    return key;
}

std::filesystem::path folderOf(const std::filesystem::path& logFile) {
    // A bare "app.log" has an empty parent path, which cannot be listed.
    return logFile.has_parent_path() ? logFile.parent_path() : std::filesystem::path(".");
}

/// Renames without replacing: true on success, false when `to` exists; other
/// failures leave errno set and return false as well (`failed` tells them apart).
bool renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to, bool& failed) noexcept {
    failed = false;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno == EINVAL || errno == ENOSYS) {
        // The file system has no atomic no-replace rename: a hard link fails on
        // an existing name just the same.
        if (::link(from.c_str(), to.c_str()) == 0) {
            if (::unlink(from.c_str()) == 0) return true;
            // The old name could not be dropped, so the new one is withdrawn and the log keeps a
            // single name. That second unlink may change errno, hence the copy.
            const int err = errno;
            ::unlink(to.c_str());
            errno = err;
        } else if (errno == EEXIST) {
            // With `failed` still false, this tells moveToRotatedName to try the next suffix.
            return false;
        }
    }
    failed = true;
    return false;
}
} // namespace

string::Str logStem(const std::filesystem::path& logFile) { return string::Str(logFile.filename().stem().string()); }

// The log's own extension is dropped: "logs/app.txt" opened at 2024-03-05 07:08:09 UTC gives
// "logs/app-2024-03-05-070809.log", and with suffix 2 "logs/app-2024-03-05-070809-2.log".
std::filesystem::path rotatedPath(const std::filesystem::path& logFile, const TimeStamp& openedAt, unsigned suffix) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(openedAt.time_since_epoch()).count();
    string::Str name = logStem(logFile);
    name += '-';
    name += time::formatTime("%Y-%m-%d-%H%M%S", seconds);
    if (suffix != 0) {
        name += '-';
        name += std::to_string(suffix);
    }
    name += rotatedExtension;
    return logFile.parent_path() / static_cast<const std::string&>(name);
}

bool isRotatedName(string::StrView stem, string::StrView fileName) noexcept {
    // Must come first: it keeps fileName[stem.size()] and the core[i] reads below in range.
    if (fileName.size() < stem.size() + 1 + stampPattern.size() + rotatedExtension.size()) return false;
    if (!fileName.starts_with(stem) || fileName[stem.size()] != '-' || !fileName.ends_with(rotatedExtension))
        return false;
    const string::StrView core = rotatedCore(stem, fileName);
    for (std::size_t i = 0; i < stampPattern.size(); ++i) {
        // A '-' in the pattern stands for itself and a '0' for any digit. For stem "app", the file
        // "app-web-2024-03-05-070809.log" of another log fails here at the 'w'.
        if (stampPattern[i] == '-' ? core[i] != '-' : !isDigit(core[i])) return false;
    }
    if (core.size() == stampPattern.size()) return true;
    return core[stampPattern.size()] == '-' && allDigits(core.substr(stampPattern.size() + 1));
}

ErrorOr<std::filesystem::path> moveToRotatedName(const std::filesystem::path& logFile, const TimeStamp& openedAt,
                                                 const std::source_location& location) noexcept {
    return guarded([&]() -> ErrorOr<std::filesystem::path> {
        for (unsigned suffix = 0; suffix <= maxSuffix; ++suffix) {
            const std::filesystem::path target = rotatedPath(logFile, openedAt, suffix);
            bool failed = false;
            if (renameNoReplace(logFile, target, failed)) return target;
            // Only a taken name is worth another suffix; any other failure ends the search at
            // once.
            if (failed)
                return Error(error::systemCode(), toMessage("Failed to rename", logFile, "to", target), location);
        }
        return Error(std::make_error_code(std::errc::file_exists),
                     toMessage("Failed to rename", logFile, "no free rotated name"), location);
    });
}

Error pruneRotated(const std::filesystem::path& logFile, const std::filesystem::path& spare, std::size_t keep,
                   const std::source_location& location) noexcept {
    return guarded([&]() -> Error {
        namespace fs = std::filesystem;
        struct Candidate {
            fs::path path;
            string::Str name;
            fs::file_time_type mtime;
        };
        const string::Str stem = logStem(logFile);
        const fs::path folder = folderOf(logFile);
        const fs::path ownName = logFile.filename();
        // Compared by file name alone, so the folder part of `spare` plays no role.
        const fs::path spareName = spare.filename();

        std::vector<Candidate> found;
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path name = it->path().filename();
            if (name == ownName || name == spareName || !isRotatedName(stem, name.native())) continue;
            std::error_code entryError;
            // Only plain files; a link or folder of that name is left alone.
            if (it->symlink_status(entryError).type() != fs::file_type::regular) continue;
            // Each time is read once: times read anew during the sort could
            // change under it and break its ordering.
            const auto mtime = fs::last_write_time(it->path(), entryError);
            if (entryError) continue; // gone meanwhile
            found.push_back({it->path(), string::Str(name.native()), mtime});
        }
        // Returns before anything is deleted when the listing broke off.
        if (ec) return Error(ec, toMessage("Failed to list", folder), location);

        std::sort(found.begin(), found.end(), [&](const Candidate& a, const Candidate& b) {
            if (a.mtime != b.mtime) return a.mtime > b.mtime;
            return nameKey(stem, a.name) > nameKey(stem, b.name);
        });
        Error first(location);
        // `spare` was never collected and so does not count: with keep 3 and five files found, the
        // two oldest go, and `spare` stays in addition to the three.
        for (std::size_t i = keep; i < found.size(); ++i) {
            std::error_code removeError;
            fs::remove(found[i].path, removeError);
            if (removeError && !first.failed())
                first = Error(removeError, toMessage("Failed to remove", found[i].path), location);
        }
        return first;
    });
}

} // namespace quarn::log::sink
