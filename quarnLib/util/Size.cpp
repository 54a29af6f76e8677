#include "quarnLib/util/Size.h"

#include "quarnLib/error/Error.h"
#include "quarnLib/string/fromString.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/string/utils.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

namespace quarn::util {

string::Str Size::__toString() const { return toString(bytes_); }

string::Str Size::__render() const {
    struct Unit {
        std::uint64_t factor;
        std::string_view name;
    };
    static constexpr Unit units[] = {
        {1ULL << 40, "TiB"}, {1ULL << 30, "GiB"}, {1ULL << 20, "MiB"}, {1ULL << 10, "kiB"},
    };
    // The unit is chosen from the exact quotient, before the number is rounded:
    // 1048575 is '1024.00kiB'.
    const auto v = static_cast<double>(bytes_);
    for (const auto& u : units) {
        const auto factor = static_cast<double>(u.factor);
        if (factor <= v) return toString(v / factor, u.name);
    }
    return toString(bytes_, "B");
}

string::Str exactDisplayText(Size size) {
    static constexpr std::pair<std::uint64_t, std::string_view> units[] = {
        {1ULL << 40, "TiB"}, {1ULL << 30, "GiB"}, {1ULL << 20, "MiB"}, {1ULL << 10, "kiB"}, {1, "B"},
    };
    const std::uint64_t bytes = size.count();
    for (const auto& [factor, name] : units) {
        // The unit the display form would take; zero is "0B".
        if (bytes < factor && factor != 1) continue;
        if (bytes % factor != 0) break;
        return toString(bytes / factor, name);
    }
    return toString(bytes);
}

namespace {

[[noreturn]] void outOfRange(string::StrView text) {
    throw makeError(error::Code::FromString, toMessage("Size out of range", text));
}

/// The digits of a plain decimal number ("+"? digits, then "." and digits or not),
/// or nothing when the number is written in any other way.
struct Decimal {
    string::StrView whole;
    string::StrView fraction;
};
std::optional<Decimal> plainDecimal(string::StrView number) {
    auto digits = [](string::StrView t) { return t.find_first_not_of("0123456789"); };
    if (number.starts_with('+')) number.remove_prefix(1);
    const auto dot = number.find('.');
    const string::StrView whole = number.substr(0, dot);
    const string::StrView fraction = dot == string::StrView::npos ? string::StrView() : number.substr(dot + 1);
    if (whole.empty() || digits(whole) != string::StrView::npos || digits(fraction) != string::StrView::npos)
        return std::nullopt;
    return Decimal{whole, fraction};
}

} // namespace

void Size::__fromString(string::StrView text, Size& out) {
    struct Unit {
        std::string_view word;
        std::uint64_t factor;
    };
    // Compared with ASCII letters folded; a bare number is bytes.
    static constexpr Unit units[] = {
        {"B", 1},           {"KB", 1'000},         {"KiB", 1ULL << 10}, {"MB", 1'000'000},
        {"MiB", 1ULL << 20}, {"GB", 1'000'000'000}, {"GiB", 1ULL << 30}, {"TB", 1'000'000'000'000},
        {"TiB", 1ULL << 40}, {"", 1},
    };
    // A text without a number fails as one, whatever letters follow, quoting the whole text.
    const auto numberIn = [text](string::StrView number) {
        ErrorOr<long double> read = fromStringChecked<long double>(number);
        if (!read.hasValue()) throw string::internal::NumberFailure("Not a number in size", text);
        return *read;
    };
    const auto [numberPart, word] = string::splitTrailingLetters(string::trim(text, " \t\n\r"));
    const string::StrView unitWord = word;
    const auto unit = std::find_if(std::begin(units), std::end(units),
                                   [&](const Unit& u) { return string::equalsNoCase(u.word, unitWord); });
    if (unit == std::end(units)) {
        static_cast<void>(numberIn(numberPart));
        throw makeError(error::Code::FromString,
                        toMessage("Unknown unit in size", text,
                                  "(units: B, KB, KiB, MB, MiB, GB, GiB, TB, TiB in any case; none is B)"));
    }

    const string::StrView number = string::trim(numberPart, " \t\n\r");
    if (const auto decimal = plainDecimal(number)) {
        // The whole part is counted exactly (a double holds only 53 bits); the
        // fraction adds its share of the unit, truncated.
        const string::StrView digits = decimal->whole;
        std::uint64_t whole = 0;
        const auto read = std::from_chars(digits.data(), digits.data() + digits.size(), whole);
        std::uint64_t bytes = 0;
        if (read.ec != std::errc() || __builtin_mul_overflow(whole, unit->factor, &bytes)) outOfRange(text);
        if (!decimal->fraction.empty()) {
            const long double share = fromStringChecked<long double>(toString("0.", decimal->fraction)).value();
            // A share below one whole unit, even when rounding made it one.
            const auto extra = std::min(static_cast<std::uint64_t>(share * static_cast<long double>(unit->factor)),
                                        unit->factor - 1);
            if (__builtin_add_overflow(bytes, extra, &bytes)) outOfRange(text);
        }
        out = Size(bytes);
        return;
    }
    // Any other number ('1e3', '-0', digit groups) is read in floating point.
    const double product =
        static_cast<double>(numberIn(number)) * static_cast<double>(unit->factor);
    // [0, 2^64) fits; NaN fails the test as well.
    if (!(product >= 0.0 && product < 18446744073709551616.0)) outOfRange(text);
    out = Size(static_cast<std::uint64_t>(product));
}

} // namespace quarn::util
