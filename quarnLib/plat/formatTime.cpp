/*
 * Breaks a count of seconds down into calendar fields, in UTC or local time, and hands them to
 * strftime through one shared helper; the local variant falls back to the UTC one when its
 * conversion fails.
 */
#include "quarnLib/plat/formatTime.h"

#include "quarnLib/dev/fatality.h"

#include <array>
#include <ctime>

namespace quarn::plat {

namespace {

string::Str format(const string::Str& specifier, const std::tm& bt) noexcept {
    std::array<char, 80> buf{};
    const auto n = std::strftime(&buf[0], buf.size(), specifier.c_str(), &bt);
    // strftime returns 0 both when the text does not fit and when it is empty, so an empty
    // specifier is let through here and gives an empty string.
    if (n == 0 && !specifier.empty())
        dev::fatality("Failed to evaluate: strftime(&buf[0], buf.size(), specifier.c_str(), &bt)",
                      std::source_location::current());
    return string::Str(buf.data(), n);
}

} // namespace

string::Str formatTime(const string::Str& specifier, std::int64_t secondsSinceEpoch) noexcept {
    const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm bt{};
    if (gmtime_r(&t, &bt) == nullptr)
        dev::fatality("Failed to evaluate: gmtime_r(&t, &bt)", std::source_location::current());
    return format(specifier, bt);
}

string::Str formatLocalTime(const string::Str& specifier, std::int64_t secondsSinceEpoch) noexcept {
    const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm bt{};
    if (localtime_r(&t, &bt) == nullptr) return formatTime(specifier, secondsSinceEpoch);
    return format(specifier, bt);
}

} // namespace quarn::plat
