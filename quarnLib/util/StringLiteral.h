#pragma once
// A text literal as a template argument: Field<"port", ...>.

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace quarn {

template <std::size_t N>
struct StringLiteral {
    constexpr StringLiteral(const char (&text)[N]) { std::copy_n(text, N, value); }
    constexpr std::string_view view() const noexcept { return {value, N - 1}; }

    char value[N]; // with the terminating NUL
};

} // namespace quarn
