#pragma once
// Parse rules of numbers, booleans and plain texts.

#include "quarnLib/string/DisambigTag.h"
#include "quarnLib/string/Str.h"

#include <concepts>
#include <ios>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quarn {

namespace string::internal {
/// The locale numbers are read with: the classic one with the en_US numeric
/// facet (decimal ".", thousands "," in groups of three), whatever the machine has.
const std::locale& defaultLocale() noexcept;

/// Integers and floating values; bool and the character types have rules of their own.
template <class T>
concept Number = std::floating_point<T> ||
                 (std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                  !std::same_as<T, char32_t>);

/// The failure of a number's read: a stream failure whose text says what was
/// wrong and quotes the text read ("Not a number: abc"), without the stream's own
/// "basic_ios::clear: iostream error".
class NumberFailure : public std::ios_base::failure {
public:
    NumberFailure(std::string_view reason, StrView text);
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

/// Reads one number from the start of `text` (leading white space skipped, what
/// follows the number ignored). Throws NumberFailure when there is none ("Not a
/// number"), when it is out of range ("Number out of range"), or when a negative
/// value is read into an unsigned type ("Negative value for an unsigned number").
template <Number T>
void readNumber(StrView text, T& out) {
    if constexpr (sizeof(T) == 1) {
        // Byte-sized integers would be read as characters: read wider, then range-test.
        using Wide = std::conditional_t<std::is_signed_v<T>, int, unsigned>;
        Wide wide{};
        readNumber(text, wide);
        if (!std::in_range<T>(wide)) throw NumberFailure("Number out of range", text);
        out = static_cast<T>(wide);
    } else {
        std::istringstream in{std::string(text)};
        in.imbue(defaultLocale());
        out = T{};
        in >> out;
        // A read past the range leaves the type's limit (never zero); any other
        // failure (no number, digits grouped wrongly) something else.
        if (in.fail()) {
            const bool limit = out == std::numeric_limits<T>::max() || out == std::numeric_limits<T>::lowest();
            throw NumberFailure(out != T{} && limit ? "Number out of range" : "Not a number", text);
        }
        if constexpr (std::is_unsigned_v<T>) {
            // The stream wraps "-1" to the largest value; a negative count is an error.
            const auto first = text.find_first_not_of(" \t\n\r\f\v");
            if (first != StrView::npos && text[first] == '-' && out != 0)
                throw NumberFailure("Negative value for an unsigned number", text);
        }
    }
}
} // namespace string::internal

template <string::internal::Number T>
void __fromString(string::StrView text, T& out, DisambigTag) {
    string::internal::readNumber(text, out);
}

/// "1", "yes", "true", "t" and "0", "no", "false", "f", letters in any case.
void __fromString(string::StrView text, bool& out, DisambigTag);

void __fromString(string::StrView text, string::Str& out, DisambigTag);
void __fromString(string::StrView text, std::string& out, DisambigTag);

} // namespace quarn
