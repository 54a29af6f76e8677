/*
 * Formats seconds since the epoch with strftime patterns, in UTC or local time, and works out the
 * local offset from UTC. Both public formatters break the time down into a buffer of their own and
 * share one helper for the text. A failed local conversion falls back to UTC, whereas a failed UTC
 * conversion is fatal.
 */
#include "quarnLib/time/formatTime.h"

#include "quarnLib/error/fatality.h"
#include "quarnLib/util/numCast.h"

#include <array>
#include <ctime>

namespace quarn::time {

namespace {

string::Str format(const string::Str& specifier, const std::tm& bt) noexcept {
    std::array<char, 80> buf{};
    const auto n = std::strftime(&buf[0], buf.size(), specifier.c_str(), &bt);
    // strftime returns 0 both when the text and its terminator exceed the buffer and when the
    // output is empty, so only an empty specifier may produce empty text.
    if (n == 0 && !specifier.empty())
        error::fatality("Failed to evaluate: strftime(&buf[0], buf.size(), specifier.c_str(), &bt)",
                      std::source_location::current());
    return string::Str(buf.data(), n);
}

} // namespace

namespace internal {

std::optional<std::int64_t> utcOffsetAt(std::int64_t secondsSinceEpoch) noexcept {
    const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) return std::nullopt;
    // The local wall-clock reading taken as if it were UTC, minus the true instant.
    const std::time_t asUtc = timegm(&local);
    // Two hours east of UTC, instant 0 reads 02:00 locally; timegm turns that into 7200, and 7200
    // - 0 is the offset.
    return numCast<std::int64_t>(static_cast<long double>(asUtc) - static_cast<long double>(t));
}

} // namespace internal

std::optional<std::int64_t> currentUtcOffset() noexcept { return internal::utcOffsetAt(std::time(nullptr)); }

string::Str formatTime(const string::Str& specifier, std::int64_t secondsSinceEpoch) noexcept {
    const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm bt{};
    if (gmtime_r(&t, &bt) == nullptr)
        error::fatality("Failed to evaluate: gmtime_r(&t, &bt)", std::source_location::current());
    return format(specifier, bt);
}

string::Str formatLocalTime(const string::Str& specifier, std::int64_t secondsSinceEpoch) noexcept {
    const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm bt{};
    if (localtime_r(&t, &bt) == nullptr) return formatTime(specifier, secondsSinceEpoch);
    return format(specifier, bt);
}

} // namespace quarn::time
