#include "quarnLib/util/Size.h"

#include "quarnLib/error/Error.h"
#include "quarnLib/string/fromString.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/string/utils.h"

#include <string_view>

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

void Size::__fromString(string::StrView text, Size& out) {
    struct Unit {
        std::string_view suffix;
        double factor;
    };
    // Tested in this order against the end of the text, letters folded.
    static constexpr Unit units[] = {
        {"KB", 1e3},  {"KiB", 1024.0},       {"MB", 1e6},  {"MiB", 1048576.0},       {"GB", 1e9},
        {"GiB", 1073741824.0}, {"TB", 1e12}, {"TiB", 1099511627776.0}, {"B", 1.0},
    };
    const string::StrView t = string::trim(text, " \t\n\r");
    string::Str number(t);
    double factor = 1.0;
    for (const auto& u : units) {
        if (t.size() < u.suffix.size()) continue;
        if (string::compareNoCase(t.data() + (t.size() - u.suffix.size()), u.suffix.data(), u.suffix.size()) != 0)
            continue;
        factor = u.factor;
        // The number ends where the unit begins as spelled above; when it is spelled
        // otherwise ('2 mib') the number reader stops at the letters anyway.
        number = string::splitFirst(t, u.suffix).first;
        break;
    }
    const double product = static_cast<double>(fromStringChecked<long double>(number).value()) * factor;
    // [0, 2^64) fits; NaN fails the test as well.
    if (!(product >= 0.0 && product < 18446744073709551616.0))
        throw makeError(error::Code::FromString, toMessage("Size out of range", text));
    out = Size(static_cast<std::uint64_t>(product));
}

} // namespace quarn::util
