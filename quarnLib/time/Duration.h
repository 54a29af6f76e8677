#pragma once
// quarn::time::Duration: a signed 64-bit count of nanoseconds, the one type for spans of time.

#include "quarnLib/string/Str.h"

#include <sys/time.h>

#include <chrono>
#include <compare>
#include <cstdint>

namespace quarn::time {

class Duration {
public:
    constexpr Duration() noexcept = default;
    template <class Rep, class Period>
    constexpr Duration(std::chrono::duration<Rep, Period> d) noexcept
        : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

    static constexpr Duration fromNanoseconds(std::int64_t ns) noexcept {
        Duration d;
        d.ns_ = ns;
        return d;
    }

    constexpr std::int64_t count() const noexcept { return ns_; }
    constexpr std::chrono::nanoseconds chrono() const noexcept { return std::chrono::nanoseconds(ns_); }
    constexpr operator std::chrono::nanoseconds() const noexcept { return chrono(); }

    /// count x n; callers keep the product in range.
    constexpr Duration operator*(std::int32_t n) const noexcept { return fromNanoseconds(ns_ * n); }
    /// The product in floating point, truncated toward zero to whole nanoseconds.
    Duration operator*(double f) const noexcept;
    /// count / n, truncated toward zero; n is never 0.
    constexpr Duration operator/(std::int32_t n) const noexcept { return fromNanoseconds(ns_ / n); }

    constexpr Duration operator+(Duration o) const noexcept { return fromNanoseconds(ns_ + o.ns_); }
    constexpr Duration operator-(Duration o) const noexcept { return fromNanoseconds(ns_ - o.ns_); }
    constexpr auto operator<=>(const Duration&) const noexcept = default;

    /// Whole seconds and microseconds, both carrying the sign; a span whose
    /// seconds do not fit 32 bits is fatal.
    operator timeval() const noexcept;

    /// The number and its unit without a blank: '1.50ms', '2s', '-9223372036854775808ns'.
    string::Str __toString() const;
    /// Reads a number with an optional unit after it, blanks allowed between: h,
    /// min, s, ms, us or ns, letters as written here (none means seconds). Any other
    /// unit ('10mins', '1d', '90 MIN', '5m') fails with a FromString error that
    /// names the accepted units; a text without a number that reads fails with the
    /// number rule's error, whatever letters follow. A count in ns is read as a
    /// whole number, the others as decimals.
    static void __fromString(string::StrView text, Duration& out);

private:
    std::int64_t ns_ = 0;
};

/// The exact text of a span, for configuration and other stored forms: the count
/// in the largest of h, min, s, ms, us and ns in which it is whole, without a blank
/// ('90s', '1500us', '-2h', zero is '0s'). Reading the text back with
/// Duration::__fromString gives the same count; a count that the reader could not
/// rebuild exactly in a larger unit is written in a smaller one, at worst in ns.
string::Str exactText(Duration d);

} // namespace quarn::time
