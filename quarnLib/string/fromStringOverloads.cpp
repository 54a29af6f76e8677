/*
 * Supplies the locale and exception that readNumber uses, and the parse hooks for booleans and
 * strings; failures are thrown, and convertFromString turns them into Error values.
 */
#include "quarnLib/string/fromStringOverloads.h"

#include "quarnLib/error/Error.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/utils.h"

#include <array>
#include <string_view>

namespace quarn {

namespace string::internal {

namespace {
class EnUsNumbers : public std::numpunct<char> {
protected:
    char do_decimal_point() const override { return '.'; }
    char do_thousands_sep() const override { return ','; }
    // The byte value 3, not a digit; the last group size repeats, so "1,234,567" reads as 1234567
    // while "12,34" fails.
    std::string do_grouping() const override { return "\3"; }
};
} // namespace

NumberFailure::NumberFailure(std::string_view reason, StrView text)
    : std::ios_base::failure(std::string(reason)), message_(std::string(reason) + ": " + std::string(text)) {}

const std::locale& defaultLocale() noexcept {
    // The locale owns the facet and deletes it, so there is no delete here.
    static const std::locale locale(std::locale::classic(), new EnUsNumbers);
    return locale;
}

} // namespace string::internal

void __fromString(string::StrView text, bool& out, DisambigTag) {
    static constexpr std::array<std::pair<std::string_view, bool>, 8> words{{
        {"1", true}, {"yes", true}, {"true", true}, {"t", true},
        {"0", false}, {"no", false}, {"false", false}, {"f", false},
    }};
    for (const auto& [word, value] : words) {
        // Equal sizes are required first, which keeps the comparison inside both texts and stops
        // "tr" from matching "true".
        if (word.size() == text.size() && string::compareNoCase(word.data(), text.data(), word.size()) == 0) {
            out = value;
            return;
        }
    }
    throw makeError(error::Code::FromString, toMessage("Failed to convert value", text, "to boolean"));
}

void __fromString(string::StrView text, string::Str& out, DisambigTag) { out.assign(text); }
void __fromString(string::StrView text, std::string& out, DisambigTag) { out.assign(text); }

} // namespace quarn
