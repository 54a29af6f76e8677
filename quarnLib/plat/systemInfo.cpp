/*
 * Answers questions about the running process and its machine from the /proc link, the machine-id
 * and os-release files, uname and the terminal driver. The two executable queries share
 * readExeLink. The system description starts in osId, which gathers the raw texts, and ends in
 * platformText, which formats them with the distribution name that prettyName and unquoteValue
 * extract. Those text steps take their input as arguments and touch no files. In osId and the
 * console query a failure gives a shorter text or default numbers instead of an Error.
 */
#include "quarnLib/plat/systemInfo.h"

#include "quarnLib/error/guard.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/file/readAll.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/plat/env.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/utils.h"

#include <fmt/format.h>

#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace quarn::plat {

namespace {

#if defined(__x86_64__)
constexpr string::StrView architecture = "x64";
#elif defined(__aarch64__)
constexpr string::StrView architecture = "arm64";
#else
constexpr string::StrView architecture = "unknown";
#endif

// The error_code overload reports a failed read without throwing. guarded covers what can still
// throw, such as an allocation for the path, because an exception leaving a noexcept function ends
// the program.
ErrorOr<std::filesystem::path> readExeLink() noexcept {
    return guarded([&]() -> ErrorOr<std::filesystem::path> {
        std::error_code ec;
        auto link = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return Error(error::systemCode(ec));
        return link;
    });
}

/// The value of an os-release assignment: one token of shell words, quoted with
/// "..." or '...' or bare with backslash escapes.
string::Str unquoteValue(string::StrView raw) {
    string::Str out;
    // Holds the open quote character, or 0 outside quotes. The value "A \$5 'x'" in double quotes
    // gives A $5 'x': the outer quotes and the backslash vanish, while the single quotes are
    // ordinary characters there.
    char quote = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        // This test comes before the backslash test because a backslash inside single quotes
        // stands for itself.
        if (quote == '\'') {
            if (c == '\'') quote = 0;
            else out += c;
        } else if (c == '\\' && i + 1 < raw.size() && (quote == 0 || string::StrView("\"\\$`").find(raw[i + 1]) != string::StrView::npos)) {
            // Inside double quotes a backslash before any other character stays, so "a\b" keeps it
            // while a bare a\b becomes ab. A backslash at the very end is kept too.
            out += raw[++i];
        } else if (quote == '"' && c == '"') {
            quote = 0;
        } else if (quote == 0 && (c == '"' || c == '\'')) {
            quote = c;
        } else {
            out += c;
        }
    }
    // The cast keeps the bytes of multi-byte UTF-8 characters: where char is signed they are
    // negative and would count as below 0x20.
    std::erase_if(out, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    return out;
}

} // namespace

ErrorOr<file::Path> modulePath() noexcept {
    auto link = readExeLink();
    if (!link.hasValue()) return Error(link.error().code(), "Could not determine module path");
    return file::Path(std::move(link).value());
}

ErrorOr<string::Str> getBinaryName() noexcept {
    auto link = readExeLink();
    if (!link.hasValue()) return Error(link.error().code(), "Failed to call GetModuleFileName");
    return guarded([&]() -> ErrorOr<string::Str> {
        return string::Str(link.value().filename().native());
    });
}

ErrorOr<Uuid> machineId() noexcept { return internal::machineIdFrom(file::Path("/etc/machine-id")); }

std::map<string::Str, string::Str> environmentVariables() { return environment(); }

std::pair<std::uint32_t, std::uint32_t> consoleColumnsAndRows() noexcept {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return {80, 100};
    // A terminal may know only one of the two (a pseudo-terminal whose columns
    // alone were set); each unknown one takes its default.
    return {size.ws_col != 0 ? size.ws_col : 80u, size.ws_row != 0 ? size.ws_row : 100u};
}

namespace internal {

std::optional<string::Str> prettyName(string::StrView osRelease) {
    std::optional<string::Str> found;
    // A last line without a newline ends at the text's size, which puts pos one past it and ends
    // the loop.
    for (std::size_t pos = 0; pos < osRelease.size();) {
        auto end = osRelease.find('\n', pos);
        if (end == string::StrView::npos) end = osRelease.size();
        const string::StrView line = string::trim(osRelease.substr(pos, end - pos), " \t\r");
        pos = end + 1;
        constexpr string::StrView key = "PRETTY_NAME=";
        // The key must open the trimmed line, so a commented-out assignment does not match. An
        // empty value still counts as found and gives an empty name, not nullopt.
        if (line.starts_with(key)) found = unquoteValue(line.substr(key.size())); // the last one counts
    }
    return found;
}

string::Str platformText(std::optional<string::StrView> release, std::optional<string::StrView> osRelease) {
    if (!release) return fmt::format("Linux arch={}", architecture);
    std::optional<string::Str> distro;
    if (osRelease) distro = prettyName(*osRelease);
    // With release 6.1.0 on x64 and no PRETTY_NAME this reads "Linux 6.1.0 arch=x64 distro=Linux".
    return fmt::format("Linux {} arch={} distro={}", *release, architecture, distro ? string::StrView(*distro) : "Linux");
}

ErrorOr<Uuid> machineIdFrom(const file::Path& file) noexcept {
    return guarded([&]() -> ErrorOr<Uuid> {
        auto text = file::readAll(file.fsPath());
        if (!text.hasValue()) return text.error();
        Uuid id;
        Uuid::__fromString(string::trim(string::StrView(text.value()), " \t\r\n"), id);
        return id;
    });
}

ErrorOr<file::Path> normalizeRedirectedPath(const file::Path& path) noexcept {
    return guarded([&]() -> ErrorOr<file::Path> {
        std::error_code ec;
        auto resolved = std::filesystem::canonical(path.fsPath(), ec);
        if (ec) return Error(error::systemCode(ec), toMessage("Failed to open", path));
        return file::Path(std::move(resolved));
    });
}

} // namespace internal

string::Str osId() noexcept {
    try {
        utsname u{};
        if (::uname(&u) != 0) {
            const std::error_code ec = error::systemCode();
            QUARN_LOG(log::Level::Warn, "Issue retrieving information for platform identifer:", ec.message());
            return internal::platformText(std::nullopt, std::nullopt);
        }
        std::optional<string::Str> osRelease;
        // The first file that exists decides: if it cannot be read, the second is not tried and
        // the distribution reads as "Linux". Passing ec makes a failing exists check count as
        // absent instead of throwing.
        for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
            std::error_code ec;
            if (!std::filesystem::exists(file, ec)) continue;
            if (auto text = file::readAll(std::filesystem::path(file)); text.hasValue()) osRelease = std::move(text).value();
            break;
        }
        return internal::platformText(string::StrView(u.release),
                            osRelease ? std::optional<string::StrView>(*osRelease) : std::nullopt);
    } catch (const std::exception&) {
        return fmt::format("Linux arch={}", architecture);
    }
}

} // namespace quarn::plat
