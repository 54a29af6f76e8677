#pragma once
// quarn::util::Size: a count of bytes (unsigned 64-bit).
//
// Exact text: the decimal count ('1048576'). Display form in messages: binary
// units "TiB", "GiB", "MiB", "kiB", else "B" ('1.50kiB', '1MiB', '512B').
// Read from text with an optional unit: B, KB = 1000, KiB = 1024, MB, MiB, GB,
// GiB, TB, TiB (letters in any case); '2 mib' is 2097152.

#include "quarnLib/string/Str.h"

#include <compare>
#include <cstdint>

namespace quarn::util {

class Size {
public:
    constexpr Size() noexcept = default;
    constexpr explicit Size(std::uint64_t bytes) noexcept : bytes_(bytes) {}

    constexpr std::uint64_t count() const noexcept { return bytes_; }

    constexpr auto operator<=>(const Size&) const noexcept = default;

    /// The count in decimal, without unit.
    string::Str __toString() const;
    /// The count in the largest binary unit it reaches, no blank before the unit.
    string::Str __render() const;
    /// Reads a number (fractions allowed) with an optional unit. A number that
    /// does not read fails with the number rule's error; a count that is
    /// negative or does not fit 64 bits fails with a FromString error.
    static void __fromString(string::StrView text, Size& out);

private:
    std::uint64_t bytes_ = 0;
};

} // namespace quarn::util
