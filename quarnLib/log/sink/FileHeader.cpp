/*
 * Builds the text blocks that a log file gets at its start and around a rotation. The start and
 * rotation headers share one body, which names version, platform and time zone, and one frame of
 * rules. The platform is looked up once and kept, while version and time zone are read anew for
 * each header.
 */
#include "quarnLib/log/sink/FileHeader.h"

#include "quarnLib/Quarn/LibApp.h"

#include <fmt/format.h>

#include <sys/utsname.h>

#include <ctime>

namespace quarn::log::sink {

namespace {
constexpr string::StrView startRule = "====================";
constexpr string::StrView noticeRule = "--------------------";

std::optional<std::int64_t> currentUtcOffset() noexcept {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) return std::nullopt;
    return static_cast<std::int64_t>(local.tm_gmtoff);
}
} // namespace

string::Str timezoneText(std::optional<std::int64_t> offsetSeconds) {
    if (!offsetSeconds) return "<unknown>";
    const std::int64_t s = *offsetSeconds;
    const std::int64_t m = s / 60;
    const std::int64_t hours = m / 60 < 0 ? -(m / 60) : m / 60;
    // The sign is taken off before the remainder. An offset of -12600 s gives m = -210, 3 hours
    // and 30 minutes, so "UTC-03:30".
    const std::int64_t minutes = (m < 0 ? -m : m) % 60;
    // The sign comes from the seconds, because the hours can be 0: -1800 s gives "UTC-00:30".
    return fmt::format("UTC{}{:02}:{:02}", s < 0 ? "-" : "+", hours, minutes);
}

string::Str timezoneInfo() { return timezoneText(currentUtcOffset()); }

string::Str versionBanner() {
    if (const auto* app = Quarn::LibApp::running()) return app->versionBanner();
    return "<unknown>";
}

const string::Str& platformId() {
    static const string::Str id = [] {
        utsname u{};
        // This fallback is kept like a real result; uname is not asked again.
        if (::uname(&u) != 0) return string::Str("Linux");
        return string::Str(fmt::format("{} {} arch={} version={}", u.sysname, u.release, u.machine, u.version));
    }();
    return id;
}

string::Str HeaderBody(string::StrView prefix) {
    string::Str body(prefix);
    body += versionBanner();
    body += "\nPlatform: ";
    body += platformId();
    body += "\nTimezone: ";
    body += timezoneInfo();
    return body;
}

namespace {
string::Str framed(string::StrView body) {
    string::Str text;
    text += startRule;
    text += '\n';
    text += body;
    text += '\n';
    text += startRule;
    text += '\n';
    return text;
}
} // namespace

string::Str startHeader(bool fileExisted) {
    // The line break sets the new header apart from what an earlier run left in the file.
    string::Str text = fileExisted ? "\n" : "";
    text += framed(HeaderBody("Started "));
    return text;
}

string::Str rotationHeader() { return framed(HeaderBody("Rotated log\n")); }

string::Str rotationNotice() {
    string::Str text(noticeRule);
    text += "\nRotating log file\n";
    return text;
}

} // namespace quarn::log::sink
