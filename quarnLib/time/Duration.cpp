/*
 * Converts a signed nanosecond count to and from text, scales it by a fraction and splits it into
 * a timeval. There are two writers: __toString takes the largest unit the magnitude reaches and
 * may show a rounded number, while exactText takes a unit only when the count is whole in it and
 * the reader's arithmetic rebuilds it. That check depends on __fromString, so the unit factors and
 * the order of conversions in the two must change together.
 */
#include "quarnLib/time/Duration.h"

#include "quarnLib/error/Error.h"
#include "quarnLib/util/numCast.h"
#include "quarnLib/string/fromString.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/string/utils.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace quarn::time {

namespace {
constexpr std::int64_t nsPerHour = 3'600'000'000'000;
constexpr std::int64_t nsPerMinute = 60'000'000'000;
constexpr std::int64_t nsPerSecond = 1'000'000'000;
constexpr std::int64_t nsPerMilli = 1'000'000;
constexpr std::int64_t nsPerMicro = 1'000;
} // namespace

// The count passes through a double, so beyond 2^53 ns (about 104 days) it may be rounded before
// it is multiplied.
Duration Duration::operator*(double f) const noexcept {
    return fromNanoseconds(numCast<std::int64_t>(std::trunc(static_cast<double>(ns_) * f)));
}

Duration::operator timeval() const noexcept {
    const std::int64_t seconds = ns_ / nsPerSecond;
    timeval tv{};
    tv.tv_sec = numCast<std::int32_t>(static_cast<long double>(seconds));
    // Division truncates toward zero, so the remainder keeps the sign: -1'500'000'000 ns gives -1
    // s and -500'000 us.
    tv.tv_usec = numCast<std::int32_t>(static_cast<long double>(ns_ - seconds * nsPerSecond) / 1000.0L);
    return tv;
}

string::Str Duration::__toString() const {
    const std::int64_t n = ns_;
    // The magnitude of the most negative count stays negative and so falls through to "ns".
    const std::int64_t magnitude = n == std::numeric_limits<std::int64_t>::min() ? n : (n < 0 ? -n : n);
    struct Unit {
        std::int64_t factor;
        const char* name;
    };
    static constexpr Unit units[] = {
        {nsPerHour, "h"}, {nsPerMinute, "min"}, {nsPerSecond, "s"}, {nsPerMilli, "ms"}, {nsPerMicro, "us"},
    };
    // The table runs from large to small, so the first match is the largest unit: 1'500'000 ns is
    // below a second but reaches a millisecond and is written as 1.50ms.
    for (const auto& u : units) {
        if (magnitude >= u.factor)
            return toStringChecked(static_cast<double>(n) / static_cast<double>(u.factor), u.name).value();
    }
    return toStringChecked(n, "ns").value();
}

string::Str exactText(Duration d) {
    const std::int64_t n = d.count();
    // Zero is divisible by every factor and would otherwise come out in hours.
    if (n == 0) return string::Str("0s");
    struct Unit {
        std::int64_t factor;
        double readFactor; // what __fromString multiplies by
        const char* name;
    };
    static constexpr Unit units[] = {
        {nsPerHour, 3.6e12, "h"}, {nsPerMinute, 6e10, "min"}, {nsPerSecond, 1e9, "s"},
        {nsPerMilli, 1e6, "ms"},  {nsPerMicro, 1e3, "us"},
    };
    for (const auto& u : units) {
        // 90 s is not whole in hours or minutes, so it is written as 90s, while 5400 s becomes
        // 90min.
        if (n % u.factor != 0) continue;
        const std::int64_t whole = n / u.factor;
        // The reader scales in double precision; take this unit only when that scaling is exact.
        const double product = static_cast<double>(static_cast<long double>(whole)) * u.readFactor;
        // The range is tested before the cast because converting a double outside the int64 range
        // is undefined; 2^63 itself is already too large.
        if (product >= -9223372036854775808.0 && product < 9223372036854775808.0 &&
            static_cast<std::int64_t>(product) == n)
            return toString(whole, u.name);
    }
    // Always readable without loss, since the reader takes ns as an integer.
    return toString(n, "ns");
}

void Duration::__fromString(string::StrView text, Duration& out) {
    struct Unit {
        std::string_view word;
        double factor; // 0: whole nanoseconds
    };
    // Compared case-sensitively; a bare number is seconds.
    static constexpr Unit units[] = {
        {"h", 3.6e12}, {"min", 6e10}, {"s", 1e9}, {"ms", 1e6}, {"us", 1e3}, {"ns", 0}, {"", 1e9},
    };
    const auto [number, word] = string::splitTrailingLetters(string::trim(text, " \t\n\r"));
    const string::StrView unitWord = word;
    const auto unit =
        std::find_if(std::begin(units), std::end(units), [&](const Unit& u) { return u.word == unitWord; });
    if (unit == std::end(units)) {
        // A text without a number fails as one, whatever letters follow.
        static_cast<void>(fromStringChecked<long double>(number).value());
        // Reached when the number itself reads, as in '10mins'.
        throw makeError(error::Code::FromString,
                        toMessage("Unknown unit in duration", text, "(units: h, min, s, ms, us, ns; none is s)"));
    }

    // Staying in integers keeps counts above 2^53 exact, which a double could not.
    if (unit->factor == 0) {
        out = fromNanoseconds(fromStringChecked<std::int64_t>(number).value());
        return;
    }
    const double product = static_cast<double>(fromStringChecked<long double>(number).value()) * unit->factor;
    // [-2^63, 2^63) fits; NaN fails both tests.
    if (!(product >= -9223372036854775808.0 && product < 9223372036854775808.0))
        throw makeError(error::Code::FromString, toMessage("Duration out of range", text));
    // The cast drops any fraction of a nanosecond, toward zero for either sign.
    out = fromNanoseconds(static_cast<std::int64_t>(product));
}

} // namespace quarn::time
