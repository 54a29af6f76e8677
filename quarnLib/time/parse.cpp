#include "quarnLib/time/parse.h"

#include "quarnLib/error/guard.h"
#include "quarnLib/string/toMessage.h"

#include <locale.h>
#include <time.h>

#include <cstdint>
#include <ctime>
#include <new>
#include <optional>

namespace quarn::time {

namespace {

/// The C locale as a locale object, so that parsing ignores the process's locale.
locale_t cLocale() {
    struct Holder {
        locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t{});
        ~Holder() {
            if (locale) freelocale(locale);
        }
    };
    static const Holder holder;
    if (!holder.locale) throw std::bad_alloc();
    return holder.locale;
}

/// Seconds since the epoch of a time stamp in UTC, or nothing when the text does not
/// hold one.
std::optional<std::int64_t> parseSeconds(const string::Str& text, const string::Str& format) {
    std::tm tm{}; // strptime sets only the fields it reads; tm_gmtoff stays 0 without %z
    const char* end = strptime_l(text.c_str(), format.c_str(), &tm, cLocale());
    if (end == nullptr) return std::nullopt;

    // strptime does not check the day against the month (2024-02-31), and without a
    // day in the format the day stays 0; timegm would roll either into another date.
    // A stamp read as seconds ("%s") can carry a year close to the int range, where
    // adding 1900 would overflow: such a year is beyond any calendar date anyway.
    using namespace std::chrono;
    const std::int64_t fullYear = std::int64_t{tm.tm_year} + 1900;
    if (fullYear < static_cast<int>(year::min()) || fullYear > static_cast<int>(year::max())) return std::nullopt;
    const year_month_day date{year{static_cast<int>(fullYear)}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                              day{static_cast<unsigned>(tm.tm_mday)}};
    if (!date.ok()) return std::nullopt;

    // tm_gmtoff: seconds east of UTC, as %z (+hhmm, +hh:mm, +hh or Z) sets it. Read
    // it first: timegm normalises the structure and clears it.
    const auto east = static_cast<std::int64_t>(tm.tm_gmtoff);
    return static_cast<std::int64_t>(timegm(&tm)) - east;
}

} // namespace

ErrorOr<std::chrono::system_clock::time_point> parseUtc(const string::Str& text, const string::Str& format) noexcept {
    return guarded([&]() -> ErrorOr<std::chrono::system_clock::time_point> {
        using Clock = std::chrono::system_clock;
        // The clock counts fine ticks in 64 bits (about 1678 to 2262 in nanoseconds):
        // a stamp beyond that would overflow the conversion.
        constexpr std::int64_t maxSeconds =
            std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
        constexpr std::int64_t minSeconds =
            std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::min()).count();

        const std::optional<std::int64_t> seconds = parseSeconds(text, format);
        if (!seconds || *seconds < minSeconds || *seconds > maxSeconds)
            return makeError(error::Code::FromString, toMessage("Failed to parse utc stamp", text, format));
        return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(*seconds)));
    });
}

} // namespace quarn::time
